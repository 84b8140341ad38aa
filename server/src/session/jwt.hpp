#pragma once
// Session tokens: ES256 JWS whose claims are a client's ClientClaims.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/jws.hpp"
#include "crypto/keys.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/client_claims.hpp"
#include "session/token_config.hpp"

namespace sentrel::session {

using sentrel_client::error::AuthError;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::ClientClaims;
using sentrel_client::models::ExtraClaims;

// Signed with the configuration's key, its header naming the key by `kid`. Claims in the order
// sub, exp, iat, roles (only when there are any), as_as, as_rid, then the extra claims;
// exp = iat + lifetime, saturating. Extra claims named like one of the system's own claims are
// left out. Fails with AuthError::Unexpected.
std::expected<std::string, AuthError> issue_token(std::string_view subject, AuthScheme auth_scheme,
                                                  std::string_view realm_id, std::vector<std::string> roles,
                                                  ExtraClaims extra_claims, const JwtTokenConfig& config,
                                                  std::uint64_t lifetime_seconds);

// Accepts only `algorithm`, requires `exp` and allows it to have passed by at most 1 second;
// `nbf`, issuer and audience are not examined. The token is checked with the key its `kid`
// names, or, without `kid`, with each key in turn. A token that no key verifies, or that names a
// key not among `keys`, fails with AuthError::Session: it may be sound, signed by a key another
// instance holds. Every other failure is AuthError::Unexpected.
std::expected<ClientClaims, AuthError> validate_token(std::string_view token, crypto::JwsAlgorithm algorithm,
                                                      std::span<const crypto::VerificationKey> keys);

// The same at the given Unix second.
std::expected<ClientClaims, AuthError> validate_token(std::string_view token, crypto::JwsAlgorithm algorithm,
                                                      std::span<const crypto::VerificationKey> keys,
                                                      std::int64_t now);

}  // namespace sentrel::session
