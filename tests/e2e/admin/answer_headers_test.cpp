// Every API answer is kept out of caches and content sniffing; the key sets may be cached.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

class AnswerHeaders : public AdminServerTest {};

TEST_F(AnswerHeaders, ApiAnswersAreNeitherCachedNorSniffed) {
    const auto expect_policy = [](const HttpReply& reply, const std::string& what) {
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << what;
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << what;
    };
    const auto login = server.login_reply("_", "admin", super_password);
    ASSERT_EQ(login.status, 200);
    expect_policy(login, "a login");
    expect_policy(as_super("GET", "/whoami?realm=_"), "who-am-i");
    expect_policy(as_super("GET", "/admins"), "an administrator listing");
    expect_policy(as_super("GET", "/admins/userpass"), "a credential listing");
    const auto refused = server.login_reply("_", "admin", "wrong");
    EXPECT_EQ(refused.status, 401);
    expect_policy(refused, "a refused login");
    const auto error = as_super("GET", "/admins/nobody");
    EXPECT_EQ(error.status, 400);
    expect_policy(error, "an error answer");
    expect_policy(server.request("GET", "/no/such/route", {}), "the fallback");
    // The key sets may be kept an hour, and are not sniffed either.
    const auto keys = server.request("GET", "/.well-known/jwks.json", {});
    EXPECT_EQ(keys.header("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(keys.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace sentrel::e2e
