#pragma once
// Whole Unix seconds for session deadlines, and deadline sums that saturate instead of
// overflowing when a realm carries an extreme age.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include "sentrel_client/models/session_data.hpp"

namespace sentrel::session {

// Reads the current time in whole Unix seconds (UTC, fraction dropped); injectable for tests.
using UnixClock = std::function<std::int64_t()>;

std::int64_t unix_now();

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

constexpr std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The idle deadline after a read at `now`: now plus the idle limit, never past the absolute end.
constexpr std::int64_t next_idle_deadline(const sentrel_client::models::SessionData& session, std::int64_t now) {
    return std::min(saturating_add(session.created_at, session.max_age_seconds),
                    saturating_add(now, session.max_stale_age_seconds));
}

}  // namespace sentrel::session
