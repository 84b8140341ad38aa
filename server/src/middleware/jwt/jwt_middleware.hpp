#pragma once
// Authenticates a login by a bearer token of one of the realm's identity providers. A missing
// or invalid token never refuses the request here: it goes on unauthenticated and the guard
// decides. Only a failed key-cache lock is answered (500).

#include "http/chain_link.hpp"
#include "middleware/jwt/jwks_manager.hpp"

namespace sentrel::middleware::jwt {

http::ChainLink jwt_auth(JwksManager& jwks_manager);

}  // namespace sentrel::middleware::jwt
