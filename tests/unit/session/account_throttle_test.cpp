// The throttle's rule: how long a client waits after its failed guesses at an account.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "session/account_throttle.hpp"

namespace sentrel::session {
namespace {

using std::chrono::milliseconds;

TEST(AccountThrottle, WaitStartsAtTheTenthFailureAndDoublesToFifteenMinutes) {
    constexpr std::int64_t last = 1'700'000'000'000;
    struct Case {
        std::int64_t failures;
        std::int64_t since_last_ms;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        {0, 0, std::nullopt},
        {9, 0, std::nullopt},
        {10, 0, milliseconds(1000)},
        {10, 400, milliseconds(600)},
        {10, 1000, std::nullopt},
        {11, 0, milliseconds(2000)},
        {12, 1999, milliseconds(2001)},
        {19, 0, milliseconds(512'000)},
        {20, 0, milliseconds(900'000)},
        {20, 899'999, milliseconds(1)},
        {20, 900'000, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), 0, milliseconds(900'000)},
        // A failure stamped ahead of this clock (another instance's) waits the whole wait, no longer.
        {10, -5000, milliseconds(1000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_wait(c.failures, last, last + c.since_last_ms), c.wait)
            << c.failures << " failures, " << c.since_last_ms << " ms after the last";
    }
}

}  // namespace
}  // namespace sentrel::session
