#pragma once
// Whole Unix seconds for session deadlines, and deadline sums that saturate instead of
// overflowing when a realm carries an extreme age.

#include <cstdint>
#include <functional>
#include <limits>

namespace sentrel::session {

// Reads the current time in whole Unix seconds (UTC, fraction dropped); injectable for tests.
using UnixClock = std::function<std::int64_t()>;

std::int64_t unix_now();

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace sentrel::session
