#pragma once
// The token keys as start-up builds them once: the session token configuration and its published
// key set, and, when configured, those of certificate tokens.

#include <expected>
#include <memory>
#include <optional>

#include "config/server_params.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "session/published_key_sets.hpp"
#include "session/token_config.hpp"

namespace sentrel::server {

struct TokenKeys {
    std::shared_ptr<const session::JwtTokenConfig> session_token;
    session::JwksData session_jwks;
    std::shared_ptr<const session::JwtTokenConfig> certificate_token;  // null when not configured
    std::optional<session::JwksData> certificate_jwks;
};

// Fails with AuthError::Init naming the file at fault.
std::expected<TokenKeys, sentrel_client::error::AuthError> load_token_keys(const config::ServerParams& params);

}  // namespace sentrel::server
