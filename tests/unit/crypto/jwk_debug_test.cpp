#include <gtest/gtest.h>

#include "crypto/jwk.hpp"
#include "crypto/jwk_debug.hpp"

namespace sentrel::testing {
namespace {

using crypto::jwk_debug_form;

TEST(JwkDebugForm, SecretMembersAreMaskedAtAnyDepth) {
    const auto element = nlohmann::json::parse(
        R"({"kty":"RSA","n":"AQAB","d":"private","extra":{"k":"inner-secret","list":[{"qi":"x"}]}})");
    EXPECT_EQ(jwk_debug_form(element),
              R"({"d":"**********","extra":{"k":"**********","list":[{"qi":"**********"}]},"kty":"RSA","n":"AQAB"})");
    const auto oct = crypto::Jwk::from_json({{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "a"}});
    ASSERT_TRUE(oct);
    EXPECT_EQ(jwk_debug_form(oct->members()), R"({"k":"**********","kid":"a","kty":"oct"})");
}

TEST(JwkDebugForm, DeepAndLongElementsAreCut) {
    const std::size_t depth = 100'000;
    const auto deep = nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_EQ(jwk_debug_form(deep), "[[[[[…]]]]]");

    const auto long_text = jwk_debug_form(nlohmann::json(std::string(10'000, 'a')));
    EXPECT_EQ(long_text, "\"" + std::string(64, 'a') + "…\"");
    // A cut never splits a UTF-8 character.
    EXPECT_EQ(jwk_debug_form(nlohmann::json(std::string(63, 'a') + "\xc3\xa9" + "zz")), "\"" + std::string(63, 'a') + "…\"");

    nlohmann::json wide = nlohmann::json::array();
    for (int i = 0; i < 10'000; ++i) wide.push_back(i);
    const std::string shown = jwk_debug_form(wide);
    EXPECT_LE(shown.size(), 600u);
    EXPECT_TRUE(shown.ends_with("…"));
}

// A key keeps only the members that are read, so a deeply nested extra member costs nothing.
TEST(JwkDebugForm, KeysKeepOnlyTheMembersThatAreRead) {
    auto element = nlohmann::json::parse(R"({"kty":"oct","k":"c2VjcmV0","kid":"a","x5c":["cert"],"deep":)" +
                                         std::string(100'000, '[') + std::string(100'000, ']') + "}");
    const auto jwk = crypto::Jwk::from_json(element);
    ASSERT_TRUE(jwk) << jwk.error();
    EXPECT_EQ(jwk->members(), nlohmann::json::parse(R"({"kty":"oct","k":"c2VjcmV0","kid":"a"})"));
}

}  // namespace
}  // namespace sentrel::testing
