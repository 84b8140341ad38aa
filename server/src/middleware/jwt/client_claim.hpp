#pragma once
// Validation of a bearer token against a realm's identity providers, tried in their configured
// order; the first provider under whose issuer and audience the token validates wins. Keys come
// from the realm's cached key sets, looked up by the token's key id.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "middleware/jwt/jwks_manager.hpp"
#include "sentrel_client/models/client_claims.hpp"

namespace sentrel::middleware::jwt {

// `authorization` is the Authorization header text, "Bearer <token>". Logs nothing on failure.
boost::asio::awaitable<std::expected<sentrel_client::models::ClientClaims, AuthError>> try_client_claims_from_token(
    JwksManager& manager, std::string realm_id, sentrel_client::params::JwtParams params,
    std::string authorization);

}  // namespace sentrel::middleware::jwt
