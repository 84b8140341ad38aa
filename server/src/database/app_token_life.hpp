#pragma once
// How long an app token lives: until its stored expiry, and never past its longest life, the
// root setting app_token_max_ttl_secs (0: none) counted from the token's max_ttl_start (its
// creation; the upgrade for tokens stored before lives were capped), or from its creation where
// an older server stored none. Times are Unix seconds; an expiry or end of 0 is never.

#include <cstdint>
#include <optional>

#include "database/records.hpp"

namespace sentrel::database {

// When the longest life ends `token`; nothing without a cap.
std::optional<std::int64_t> app_token_cap_end(const AppToken& token, std::uint64_t max_ttl_secs);

// The expiry that renewing `token` at `now` gives it: one lease from now, or its expiry as it is
// for a lease of 0 or below or a token that never ends, never past the cap's end.
std::int64_t renewed_app_token_expiry(const AppToken& token, std::int64_t now, std::uint64_t max_ttl_secs);

// When `token` ends: its expiry, or the cap's end where that comes first.
std::int64_t app_token_end(const AppToken& token, std::uint64_t max_ttl_secs);

// Seconds left at `now` until the end, 0 once it passed; the lease for a token that never ends.
std::int64_t app_token_seconds_left(const AppToken& token, std::int64_t now, std::uint64_t max_ttl_secs);

}  // namespace sentrel::database
