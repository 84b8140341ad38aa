// The GCRA limiter's arithmetic, driven by explicit clock readings.

#include <gtest/gtest.h>

#include "middleware/peer_rate_limit.hpp"

namespace {

using sentrel::middleware::GcraLimiter;

constexpr std::uint64_t ms = 1'000'000;

TEST(GcraLimiter, BurstThenOneRequestPerInterval) {
    GcraLimiter limiter(5, 10);
    EXPECT_EQ(limiter.emission_interval_ns(), 200 * ms);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1", 0)) << i;
    EXPECT_FALSE(limiter.allow("10.0.0.1", 0));
    EXPECT_FALSE(limiter.allow("10.0.0.1", 199 * ms));
    EXPECT_TRUE(limiter.allow("10.0.0.1", 200 * ms));
    EXPECT_FALSE(limiter.allow("10.0.0.1", 200 * ms));
    // Keys are independent, and IPv6 addresses are keys of their own.
    EXPECT_TRUE(limiter.allow("10.0.0.2", 0));
    EXPECT_TRUE(limiter.allow("::1", 0));
}

TEST(GcraLimiter, ZeroRateAndBurstMeanOne) {
    GcraLimiter limiter(0, 0);
    EXPECT_EQ(limiter.emission_interval_ns(), 1000 * ms);
    EXPECT_TRUE(limiter.allow("a", 5 * ms));
    EXPECT_FALSE(limiter.allow("a", 900 * ms));
    EXPECT_TRUE(limiter.allow("a", 1005 * ms));
}

TEST(GcraLimiter, ForgetsIdleKeysWithoutChangingAnswers) {
    GcraLimiter limiter(1000, 1);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(limiter.allow("k" + std::to_string(i), 0));
    // Much later every old entry has expired; new keys push the map over its threshold.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(limiter.allow("n" + std::to_string(i), 10'000 * ms));
    EXPECT_LT(limiter.tracked_keys(), 6000u);
    EXPECT_FALSE(limiter.allow("n1", 10'000 * ms));
    EXPECT_TRUE(limiter.allow("k1", 10'000 * ms));
}

}  // namespace
