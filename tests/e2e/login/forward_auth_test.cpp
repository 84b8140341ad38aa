// The forward-auth check a proxy asks before it passes a request on: it sees only the status and
// the headers, so the answer must bind the session to the realm the proxy names.

#include <gtest/gtest.h>

#include <string>

#include "support/sqlite_server.hpp"
#include "support/store_seed.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

class ForwardAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new SqliteServer({.root_keys = unlimited_logins,
                                   .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", "initial admin secret"}}});
        ASSERT_TRUE(server->start()) << server->process().stderr_text();
        seed_sqlite_store(server->database_path(), {password_realm("shop"), password_realm("other")},
                          {{.realm = "shop", .username = "alice", .password = "alice-pw", .roles = {"reader", "writer"}},
                           {.realm = "shop", .username = "plain", .password = "plain-pw"},
                           {.realm = "shop", .username = "mallory", .password = "mallory-pw",
                            .roles = {"reader\r\nSentrel-Roles: admin"}},
                           {.realm = "shop", .username = "fay ", .password = "fay-pw"},
                           {.realm = "shop", .username = "gus\t", .password = "gus-pw"},
                           {.realm = "shop", .username = "hal", .password = "hal-pw", .roles = {"user,admin"}},
                           {.realm = "other", .username = "bob", .password = "bob-pw"}});
    }
    static void TearDownTestSuite() { delete server; }

    static HttpReply verify(const std::string& cookie, const std::string& query) {
        return server->call(cookie, "GET", "/whoami/verify" + query);
    }

    static inline SqliteServer* server = nullptr;
};

TEST_F(ForwardAuth, ASessionOfTheNamedRealmPassesWithItsUserRealmAndRoles) {
    const std::string alice = server->login("shop", "alice", "alice-pw");
    ASSERT_FALSE(alice.empty());
    const auto passed = verify(alice, "?realm=shop");
    ASSERT_EQ(passed.status, 204) << passed.body;
    EXPECT_EQ(passed.body, "");
    EXPECT_EQ(passed.header("Sentrel-User"), "alice");
    EXPECT_EQ(passed.header("Sentrel-Realm"), "shop");
    EXPECT_EQ(passed.header("Sentrel-Roles"), "reader,writer");
    // A provider's subject "alice" is someone else: the scheme tells them apart.
    EXPECT_EQ(passed.header("Sentrel-Scheme"), "up");

    const std::string plain = server->login("shop", "plain", "plain-pw");
    const auto no_roles = verify(plain, "?realm=shop");
    ASSERT_EQ(no_roles.status, 204) << no_roles.body;
    EXPECT_EQ(no_roles.header("Sentrel-Roles"), "");
}

TEST_F(ForwardAuth, EveryOtherCallerIsRefused) {
    const std::string bob = server->login("other", "bob", "bob-pw");
    ASSERT_FALSE(bob.empty());
    struct Case {
        const char* what;
        std::string cookie;
        std::string query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"no cookie", "", "?realm=shop", 401, "\"Session error: No session cookie found\""},
        {"an unknown session", "no-such-session", "?realm=shop", 401, "\"Session error: Invalid session cookie\""},
        {"a session of another realm", bob, "?realm=shop", 401,
         "\"Session error: the session belongs to another realm\""},
        {"the realm not named", bob, "", 400, "\"Bad Request: the realm query parameter is required\""},
        {"an unknown realm", bob, "?realm=nowhere", 401, "Invalid authentication realm"},
    };
    for (const auto& c : cases) {
        const auto refused = verify(c.cookie, c.query);
        EXPECT_EQ(refused.status, c.status) << c.what << ": " << refused.body;
        EXPECT_EQ(refused.body, c.body) << c.what;
        EXPECT_FALSE(refused.header("Sentrel-User")) << c.what;
    }
}

// Values a proxy or application would read otherwise than they stand: a header ended early, a
// name whose trailing space or tab is trimmed away, one role read as two.
TEST_F(ForwardAuth, AUserOrRoleAHeaderCannotCarryAsItStandsIsNeverSent) {
    for (const auto& [user, password] : {std::pair{"mallory", "mallory-pw"}, {"fay ", "fay-pw"}, {"gus\t", "gus-pw"},
                                         {"hal", "hal-pw"}}) {
        const std::string cookie = server->login("shop", user, password);
        ASSERT_FALSE(cookie.empty()) << user;
        const auto refused = verify(cookie, "?realm=shop");
        EXPECT_EQ(refused.status, 500) << user << ": " << refused.body;
        EXPECT_EQ(refused.body, "\"unexpected error: the session's user or roles cannot be passed in a header\"") << user;
        EXPECT_FALSE(refused.header("Sentrel-Roles")) << user;
        EXPECT_FALSE(refused.header("Sentrel-User")) << user;
    }
}

}  // namespace
}  // namespace sentrel::e2e
