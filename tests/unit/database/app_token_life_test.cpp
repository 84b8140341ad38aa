// An app token's end: its expiry, held to its longest life, which counts from max_ttl_start (or
// the creation where an older server stored none) and saturates instead of wrapping.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "database/app_token_life.hpp"

namespace sentrel::database {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

AppToken token(std::int64_t expiry, std::int64_t lease, std::optional<std::int64_t> max_ttl_start) {
    AppToken result;
    result.expiry = expiry;
    result.lease_duration_secs = lease;
    result.created_at = 1000;
    result.max_ttl_start = max_ttl_start;
    return result;
}

TEST(AppTokenLife, TheEndIsTheExpiryHeldToTheLongestLife) {
    struct Case {
        AppToken token;
        std::uint64_t max_ttl;
        std::optional<std::int64_t> cap_end;
        std::int64_t end;
        std::int64_t left_at_1500;
    };
    const Case cases[] = {
        {token(2000, 60, 1000), 0, std::nullopt, 2000, 500},
        {token(0, 60, 1000), 0, std::nullopt, 0, 60},  // never ends: the lease is what is left
        {token(2000, 60, 1000), 600, 1600, 1600, 100},
        {token(0, 60, 1000), 600, 1600, 1600, 100},
        {token(1200, 60, 1000), 600, 1600, 1200, 0},
        {token(2000, 60, std::nullopt), 600, 1600, 1600, 100},  // from the creation
        {token(2000, 60, 1400), 600, 2000, 2000, 500},           // from the upgrade
        {token(0, 60, 1000), u64_max, i64_max, i64_max, i64_max - 1500},
        {token(0, 60, i64_max - 5), 10, i64_max, i64_max, i64_max - 1500},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app_token_cap_end(c.token, c.max_ttl), c.cap_end) << c.token.expiry << " " << c.max_ttl;
        EXPECT_EQ(app_token_end(c.token, c.max_ttl), c.end) << c.token.expiry << " " << c.max_ttl;
        EXPECT_EQ(app_token_seconds_left(c.token, 1500, c.max_ttl), c.left_at_1500) << c.token.expiry << " " << c.max_ttl;
    }
}

TEST(AppTokenLife, ARenewalGivesOneLeaseFromNowNeverPastTheLongestLife) {
    struct Case {
        AppToken token;
        std::uint64_t max_ttl;
        std::int64_t expiry;  // renewed at 1500
    };
    const Case cases[] = {
        {token(1600, 300, 1000), 0, 1800},
        {token(1600, 300, 1000), 700, 1700},
        {token(1600, 300, 1000), 900, 1800},
        {token(1600, i64_max, 1000), 0, i64_max},
        {token(0, 0, 1000), 0, 0},          // no lease, no cap: never ends
        {token(0, 60, 1000), 0, 0},         // a token that never ends takes no lease
        {token(0, 0, 1000), 700, 1700},     // no lease: the longest life
        {token(1600, -5, 1000), 0, 1600},   // no lease: the end stays
        {token(1650, -5, 1000), 600, 1600}, // a cap lowered since: its end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renewed_app_token_expiry(c.token, 1500, c.max_ttl), c.expiry)
            << c.token.expiry << " " << c.token.lease_duration_secs << " " << c.max_ttl;
    }
}

}  // namespace
}  // namespace sentrel::database
