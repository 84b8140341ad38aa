#pragma once
// App tokens, the bearer credentials of machines: a fixed prefix followed by 32 random bytes in
// Base64url without padding. The store keeps only the SHA-256 digest of the whole text, so the
// text exists once, in the login answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AppTokenStore;
}

namespace sentrel::server::endpoints {

using sentrel_client::error::AuthError;

inline constexpr std::string_view app_token_prefix = "snt.";

// The role that issues a token: its kind (database::approle_role_kind, ...) and name. Deleting
// the role ends the token.
struct IssuingRole {
    std::string_view kind;
    std::string name;
};

struct IssuedAppToken {
    std::string text;
    // Seconds it lives as stored: the ttl, or the longest life where that is shorter.
    std::int64_t lease_duration = 0;
};

// Mints a token of `role` for `entity` and stores it. It ends after `ttl` seconds, or at the
// end of its longest life (`max_ttl_secs`, 0: none) where that comes first; a ttl of 0 or below
// sets no end of its own. The ttl is kept as the lease a renewal grants. Writes no log line.
Answer<IssuedAppToken> issue_app_token(database::AppTokenStore& app_token_store, IssuingRole role, std::string entity,
                                       std::vector<std::string> policies, std::int64_t ttl, bool renewable,
                                       std::uint64_t max_ttl_secs);

}  // namespace sentrel::server::endpoints
