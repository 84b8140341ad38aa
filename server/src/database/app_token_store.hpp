#pragma once
// The credential store's app tokens.

#include <cstdint>
#include <optional>

#include "database/records.hpp"
#include "database/store_task.hpp"

namespace sentrel::database {

class AppTokenStore {
public:
    virtual ~AppTokenStore() = default;

    // App tokens, by the SHA-256 digest of the token text. A token is live while its expiry is
    // 0 or later than now and the role it names, if any, is there; its longest life
    // (app_token_max_ttl_secs, database/app_token_life.hpp) is the caller's to apply.
    virtual DbTask<void> issue_app_token(const AppToken& token) = 0;
    virtual DbTask<std::optional<AppToken>> lookup_app_token(ByteView token_hash) = 0;
    // Moves a live renewable token's end to now + its lease, never past the end of its longest
    // life under `max_ttl_secs` (0: none); a token without a lease (0 or below), or one that never
    // ends, keeps its end, held to that one. Anything else, a token at that end included, is
    // Unexpected "token not found, expired, or not renewable".
    virtual DbTask<void> renew_app_token(ByteView token_hash, std::uint64_t max_ttl_secs) = 0;
    virtual DbTask<void> revoke_app_token(ByteView token_hash) = 0;
};

}  // namespace sentrel::database
