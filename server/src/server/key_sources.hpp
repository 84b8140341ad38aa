#pragma once
// The token keys the configuration names, read anew at each call: the session keys come from
// `session_jwt_params`, else from `tls_params`; the certificate keys only from
// `certificate_jwt_params`.

#include <expected>
#include <optional>

#include "config/server_params.hpp"
#include "crypto/keys.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::server {

std::expected<crypto::EncodingKey, sentrel_client::error::AuthError> jwt_encoding_key(const config::ServerParams& params);
std::expected<crypto::DecodingKey, sentrel_client::error::AuthError> jwt_decoding_key(const config::ServerParams& params);
std::expected<std::optional<crypto::EncodingKey>, sentrel_client::error::AuthError> certificate_encoding_key(
    const config::ServerParams& params);
std::expected<std::optional<crypto::DecodingKey>, sentrel_client::error::AuthError> certificate_decoding_key(
    const config::ServerParams& params);

}  // namespace sentrel::server
