#include "crypto/verified_signatures.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sentrel::crypto {
namespace {

Sha256Digest digest_of(int n) { return sha256(std::to_string(n)); }

TEST(VerifiedSignaturesTest, RemembersOnlyWhatItWasGiven) {
    VerifiedSignatures verified(64);
    verified.remember(digest_of(1));
    EXPECT_TRUE(verified.contains(digest_of(1)));
    EXPECT_FALSE(verified.contains(digest_of(2)));

    // The same set, a different digest.
    Sha256Digest near = digest_of(1);
    near[12] ^= 1;
    EXPECT_FALSE(verified.contains(near));
}

TEST(VerifiedSignaturesTest, AFullSetForgetsItsOldestFirst) {
    VerifiedSignatures verified(4);  // one set of four
    for (int n = 0; n < 6; ++n) verified.remember(digest_of(n));
    EXPECT_FALSE(verified.contains(digest_of(0)));
    EXPECT_FALSE(verified.contains(digest_of(1)));
    for (int n = 2; n < 6; ++n) EXPECT_TRUE(verified.contains(digest_of(n))) << n;

    verified.remember(digest_of(5));  // already held: no entry is spent on it
    EXPECT_TRUE(verified.contains(digest_of(2)));
}

TEST(VerifiedSignaturesTest, ThreadsShareOneMemory) {
    constexpr int threads = 8;
    constexpr int each = 500;
    VerifiedSignatures verified(threads * each * 4);
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&verified, t] {
            for (int n = t * each; n < (t + 1) * each; ++n) {
                verified.remember(digest_of(n));
                verified.contains(digest_of(n + 1));
            }
        });
    }
    workers.clear();
    int held = 0;
    for (int n = 0; n < threads * each; ++n) held += verified.contains(digest_of(n));
    // Room for four times as many: only a set that drew more than four of them may have lost some.
    EXPECT_GT(held, threads * each * 99 / 100);
}

}  // namespace
}  // namespace sentrel::crypto
