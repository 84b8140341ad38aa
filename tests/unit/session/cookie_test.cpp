#include "session/cookie.hpp"

#include <gtest/gtest.h>

namespace sentrel::session {
namespace {

using sentrel_client::error::AuthError;

TEST(SessionCookie, RenderedText) {
    struct Case {
        std::uint64_t max_age;
        bool secure;
        std::string_view text;
    };
    const Case cases[] = {
        {3600, false, "_ea_=aaa.bbb.ccc; HttpOnly; SameSite=Strict; Path=/; Max-Age=3600"},
        {3600, true, "_ea_=aaa.bbb.ccc; HttpOnly; SameSite=Strict; Secure; Path=/; Max-Age=3600"},
        {0, false, "_ea_=aaa.bbb.ccc; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"},
        {UINT64_MAX, false, "_ea_=aaa.bbb.ccc; HttpOnly; SameSite=Strict; Path=/; Max-Age=18446744073709551615"},
    };
    for (const auto& c : cases) {
        const auto cookie = build_cookie("aaa.bbb.ccc", c.max_age, c.secure);
        ASSERT_TRUE(cookie.has_value());
        EXPECT_EQ(cookie->value, "aaa.bbb.ccc");
        EXPECT_EQ(cookie->render(), c.text);
    }
}

TEST(SessionCookie, RefusesValuesOutsideTheCookieGrammar) {
    for (std::string_view token : {"a;b", "a b", "a\"b", "a,b", "a\\b", "a\r\nSet-Cookie: x=y"}) {
        const auto cookie = build_cookie(std::string(token), 60, false);
        ASSERT_FALSE(cookie.has_value()) << token;
        EXPECT_EQ(cookie.error(), AuthError::Cookie("Failed to create a session cookie for the outgoing response"));
    }
}

TEST(SessionId, LowercaseHexSha256OfTheValue) {
    EXPECT_EQ(session_id_from_cookie_value(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(session_id_from_cookie_value("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(session_id_from_cookie_value("abd"), session_id_from_cookie_value("abc"));
    EXPECT_NE(session_id_from_cookie_value(" abc"), session_id_from_cookie_value("abc"));
}

}  // namespace
}  // namespace sentrel::session
