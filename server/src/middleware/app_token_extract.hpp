#pragma once
// Guards the app-token self-service: the token in "X-Vault-Token" must be live in the store;
// its claims go on as the request's AppTokenClaims.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "database/database.hpp"
#include "http/handler.hpp"

namespace sentrel::middleware {

struct AppTokenClaims {
    std::vector<std::uint8_t> token_hash;  // addresses the token in the store
    std::string entity;
    std::vector<std::string> policies;
    std::int64_t ttl = 0;  // seconds left; the lease for a token that never ends
    bool renewable = false;

    // At the current second.
    static AppTokenClaims from_db(const database::AppToken& token);
    static AppTokenClaims from_db(const database::AppToken& token, std::int64_t now);
};

// The SHA-256 of the first "X-Vault-Token" value, byte for byte; nothing when the header is
// missing or holds a byte outside visible ASCII and tab.
std::optional<crypto::Sha256Digest> extract_app_token_hash(const http::Request& request);

http::Middleware app_token_extract(database::Database& database);

}  // namespace sentrel::middleware
