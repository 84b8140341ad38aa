/*
 * Works out when an app token ends from its stored expiry, its lease and an optional cap on its
 * whole life. A missing cap is an empty optional while a missing expiry is 0, and earlier_end
 * reconciles the two for renewal and for the end.
 */
#include "database/app_token_life.hpp"

#include <algorithm>
#include <limits>

namespace sentrel::database {
namespace {

constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();

// `at` plus `seconds` (never negative), held at the last representable second.
std::int64_t later_by(std::int64_t at, std::uint64_t seconds) {
    std::int64_t sum = 0;
    // The range test must come before the cast, which would turn a larger value negative.
    if (seconds > static_cast<std::uint64_t>(latest) || __builtin_add_overflow(at, static_cast<std::int64_t>(seconds), &sum))
        return latest;
    return sum;
}

// The earlier of two ends, where 0 is never.
std::int64_t earlier_end(std::int64_t a, std::optional<std::int64_t> b) {
    if (!b) return a;
    // A plain minimum would let 0, meaning never, win over a real end: 0 with a cap at 500 must
    // give 500.
    return a == 0 ? *b : std::min(a, *b);
}

}  // namespace

std::optional<std::int64_t> app_token_cap_end(const AppToken& token, std::uint64_t max_ttl_secs) {
    if (max_ttl_secs == 0) return std::nullopt;
    return later_by(token.max_ttl_start.value_or(token.created_at), max_ttl_secs);
}

std::int64_t renewed_app_token_expiry(const AppToken& token, std::int64_t now, std::uint64_t max_ttl_secs) {
    // With expiry 1000 and lease 600, renewing at 900 gives 1500, or 1200 if the cap ends there.
    const std::int64_t lease_end = token.expiry != 0 && token.lease_duration_secs > 0
                                       ? later_by(now, static_cast<std::uint64_t>(token.lease_duration_secs))
                                       : token.expiry;
    return earlier_end(lease_end, app_token_cap_end(token, max_ttl_secs));
}

std::int64_t app_token_end(const AppToken& token, std::uint64_t max_ttl_secs) {
    return earlier_end(token.expiry, app_token_cap_end(token, max_ttl_secs));
}

std::int64_t app_token_seconds_left(const AppToken& token, std::int64_t now, std::uint64_t max_ttl_secs) {
    const std::int64_t end = app_token_end(token, max_ttl_secs);
    if (end == 0) return token.lease_duration_secs;
    return end > now ? end - now : 0;
}

}  // namespace sentrel::database
