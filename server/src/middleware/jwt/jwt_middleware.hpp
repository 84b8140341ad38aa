#pragma once
// Authenticates a login by a bearer token of one of the realm's identity providers. A missing
// or invalid token never refuses the request here: it goes on unauthenticated and the guard
// decides. Only a failed key-cache lock is answered (500).

#include <memory>

#include "http/handler.hpp"
#include "middleware/jwt/jwks_manager.hpp"

namespace sentrel::middleware::jwt {

class JwtAuth {
public:
    explicit JwtAuth(std::shared_ptr<JwksManager> jwks_manager) : jwks_manager_(std::move(jwks_manager)) {}

    http::Middleware middleware() const;

private:
    std::shared_ptr<JwksManager> jwks_manager_;
};

}  // namespace sentrel::middleware::jwt
