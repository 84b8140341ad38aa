#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "crypto/secret_buffer.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace sentrel::crypto {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("123456", "123456"));
    EXPECT_FALSE(constant_time_equal("123456", "123457"));
    EXPECT_FALSE(constant_time_equal("123456", "123456 "));
}

TEST(Uuid, Version4TextAndDistinct) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = uuid_v4();
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(SecretBuffer, TakeEmptiesTheSourceAndCopiesAreIndependent) {
    std::string password = "correct horse battery staple";
    SecretBuffer secret = SecretBuffer::take(password);
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(secret.view(), "correct horse battery staple");

    SecretBuffer copy = secret;
    copy.truncate(7);
    EXPECT_EQ(copy.view(), "correct");
    EXPECT_EQ(secret.size(), 28u);

    SecretBuffer moved = std::move(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.view(), "correct horse battery staple");
}

}  // namespace
}  // namespace sentrel::crypto
