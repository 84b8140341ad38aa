#pragma once
// Guards the app-token self-service: the token in "X-Vault-Token" must be live in the store and
// within its longest life; its claims go on as the request's AppTokenClaims.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "database/app_token_store.hpp"
#include "http/chain_link.hpp"

namespace sentrel::middleware {

struct AppTokenClaims {
    std::vector<std::uint8_t> token_hash;  // addresses the token in the store
    std::string entity;
    std::vector<std::string> policies;
    std::int64_t ttl = 0;  // seconds left; the lease for a token that never ends
    bool renewable = false;

    // At `now`, under the longest life `max_ttl_secs` (0: none).
    static AppTokenClaims from_db(const database::AppToken& token, std::int64_t now, std::uint64_t max_ttl_secs);
};

// The SHA-256 of the first "X-Vault-Token" value, byte for byte; nothing when the header is
// missing or holds a byte outside visible ASCII and tab.
std::optional<crypto::Sha256Digest> extract_app_token_hash(const http::Request& request);

// A token past the end of its longest life (`max_ttl_secs`, 0: none) is refused as an expired one.
http::ChainLink app_token_extract(database::AppTokenStore& app_token_store, std::uint64_t max_ttl_secs);

}  // namespace sentrel::middleware
