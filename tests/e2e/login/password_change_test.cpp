// A signed-in user's own password change: the current password as Basic authorization, the new
// one in the body. It is the way forward for a password marked for change where the realm
// refuses expired passwords, and it ends every other session the old password granted.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/key_set_server.hpp"
#include "support/sqlite_server.hpp"
#include "support/store_seed.hpp"
#include "support/test_tokens.hpp"
#include "totp/totps.hpp"

namespace sentrel::e2e::own_password {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// The server's seed configuration and current_totp_code() both use this one secret, so the codes
// computed here are the ones the server expects.
constexpr const char* totp_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// Computes the code from the clock at the moment of the call, so call it just before the request
// that spends it: a code taken early may belong to a step that has passed.
std::string current_totp_code() {
    const auto totps = totp::Totps::from_secret(totp_secret, std::nullopt, "totpuser", std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return *totps->code_at(static_cast<std::uint64_t>(now.count()));
}

// Takes a std::string rather than a C string so that a password with a NUL byte inside keeps its
// full length on the way into the body.
json plaintext(const std::string& password) { return {{"new_password", {{"plaintext", password}}}}; }

// One server and its users serve the whole suite, so a changed password stays changed for later
// tests. Each test that changes a password therefore has a user of its own, and bob's is never
// changed. The refusal cases still need totpuser's first password, so they have to run before
// AnEnrolledUserChangesWithACodeTakenOnce.
class PasswordChange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No minimum password length is given here; the tests below expect a floor of eight
        // characters. New passwords meant to succeed are chosen to reach it, "fresh-pw" and
        // "totp-new" exactly.
        server = new SqliteServer(
            {.root_keys = unlimited_logins,
             .tables = std::string("[dev_seed]\nrealm_id = \"dev\"\nadmin_username = \"devadmin\"\n") +
                       "admin_password = \"dev admin secret\"\ntotp_username = \"totpuser\"\n" +
                       "totp_password = \"totp-pw\"\ntotp_secret = \"" + totp_secret + "\"\n",
             .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", "initial admin secret"}},
             .min_password_length = std::nullopt});
        ASSERT_TRUE(server->start()) << server->process().stderr_text();
        // These users are written to the database directly, not through the API, so they can hold
        // passwords below the floor: "bob-pw" has six characters and still logs in. The floor
        // applies when a password is set, not when it is used.
        seed_sqlite_store(server->database_path(), {password_realm("shop")},
                          {{.realm = "shop", .username = "alice", .password = "alice-pw", .roles = {"reader"}},
                           {.realm = "shop", .username = "expired", .password = "old-pw", .change_password = true},
                           {.realm = "shop", .username = "bob", .password = "bob-pw"}});
    }
    static void TearDownTestSuite() { delete server; }

    // POST /login/password with the current password, and the caller's session cookie if any.
    static HttpReply change(const std::string& realm, const std::string& user, const std::string& password,
                            const json& body, const std::string& cookie = "") {
        // Basic authorization splits at the first colon, so a user name given here must not
        // contain one; a password may.
        std::vector<std::string> arguments{"-u", user + ":" + password};
        // The cookie tells the server which session is the caller's own and is to outlive the
        // change.
        if (!cookie.empty()) arguments.insert(arguments.end(), {"-H", "Cookie: _ea_=" + cookie});
        return server->request("POST", "/login/password?realm=" + realm, std::move(arguments), body);
    }

    // Static because SetUpTestSuite() runs before any fixture object exists. The suite owns the
    // server and deletes it in TearDownTestSuite().
    static inline SqliteServer* server = nullptr;
};

TEST_F(PasswordChange, TheNewPasswordLogsInTheOldOneNoLongerAndOtherSessionsEnd) {
    const std::string own = server->login("shop", "alice", "alice-pw");
    const std::string other = server->login("shop", "alice", "alice-pw");
    const std::string bobs = server->login("shop", "bob", "bob-pw");
    // Without these two checks a failed login could pass for an ended session, since the 401
    // expected for the other session below would come anyway.
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());

    const auto changed = change("shop", "alice", "alice-pw", plaintext("alice-new"), own);
    ASSERT_EQ(changed.status, 204) << changed.body;
    // The caller goes on with the cookie it already has; no replacement is issued.
    EXPECT_FALSE(changed.header("Set-Cookie"));

    EXPECT_EQ(server->call(own, "GET", "/whoami?realm=shop").status, 200) << "the caller's own session stays";
    EXPECT_EQ(server->call(other, "GET", "/whoami?realm=shop").status, 401) << "another session ends";
    EXPECT_EQ(server->call(bobs, "GET", "/whoami?realm=shop").status, 200) << "another user's session stays";
    EXPECT_EQ(server->login_reply("shop", "alice", "alice-pw").status, 401);
    const auto relogin = server->login_reply("shop", "alice", "alice-new");
    EXPECT_EQ(relogin.status, 200) << relogin.body;
    // Searches the whole answer as text, so the check does not depend on where the roles stand in
    // it.
    EXPECT_TRUE(json::parse(server->call(server->login("shop", "alice", "alice-new"), "GET", "/whoami?realm=shop").body)
                    .dump()
                    .contains("reader"))
        << "the roles stay";
}

TEST_F(PasswordChange, APasswordMarkedForChangeIsChangedWhereItCannotLogIn) {
    const auto refused = server->login_reply("shop", "expired", "old-pw");
    ASSERT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body, "Password expired");

    // No cookie is passed, because this user could not log in to get one.
    const auto changed = change("shop", "expired", "old-pw", plaintext("fresh-pw"));
    ASSERT_EQ(changed.status, 204) << changed.body;
    EXPECT_EQ(server->login_reply("shop", "expired", "fresh-pw").status, 200) << "change_password is cleared";
}

TEST_F(PasswordChange, EachRefusalLeavesThePasswordAsItWas) {
    struct Case {
        const char* what;
        std::string realm, user, password;
        json body;
        int status;
        std::string answer;
    };
    // The rows also fix the order of the checks. "x" is below the floor, yet a wrong password
    // answers 401, so credentials are judged before the new password. The empty password and the
    // three-byte one with a NUL are short too, but get their own messages, so those checks precede
    // the length check. An unknown user gets the same answer as a wrong password, which does not
    // reveal whether the name exists.
    const Case cases[] = {
        {"a wrong current password", "shop", "bob", "wrong", plaintext("x"), 401, "Authentication service error"},
        {"an unknown user", "shop", "nobody", "bob-pw", plaintext("x"), 401, "Authentication service error"},
        {"an empty new password", "shop", "bob", "bob-pw", plaintext(""), 400,
         "\"Bad Request: new_password must not be empty\""},
        {"a NUL byte", "shop", "bob", "bob-pw", plaintext(std::string("a\0b", 3)), 400,
         "\"Bad Request: new_password must not hold a NUL byte\""},
        {"a hashed new password", "shop", "bob", "bob-pw",
         {{"new_password", {{"hashed", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"}}}}, 400,
         "\"Bad Request: new_password must be given as plaintext\""},
        {"no new password", "shop", "bob", "bob-pw", json::object(), 400, ""},
        {"seven characters", "shop", "bob", "bob-pw", plaintext("seven c"), 400,
         "\"Bad Request: password must be at least 8 characters\""},
        {"an enrolled user without a code", "dev", "totpuser", "totp-pw", plaintext("a new password"), 401,
         "\"Invalid TOTP code\""},
        {"an enrolled user with a wrong code", "dev", "totpuser", "totp-pw",
         {{"new_password", {{"plaintext", "a new password"}}}, {"totp_code", "12345"}}, 401, "\"Invalid TOTP code\""},
    };
    for (const auto& c : cases) {
        const auto refused = change(c.realm, c.user, c.password, c.body);
        EXPECT_EQ(refused.status, c.status) << c.what << ": " << refused.body;
        // An empty answer means that only the status is compared, as for the body without a new
        // password.
        if (!c.answer.empty()) {
            EXPECT_EQ(refused.body, c.answer) << c.what;
        }
    }
    const auto no_basic = server->request("POST", "/login/password?realm=shop", {}, plaintext("x"));
    EXPECT_EQ(no_basic.status, 401) << no_basic.body;
    // Covers bob's rows; that totpuser's password also survived shows when the enrolled user's
    // test below still changes it with "totp-pw".
    EXPECT_EQ(server->login_reply("shop", "bob", "bob-pw").status, 200);
}

// The server's floor of eight characters holds wherever a plaintext password is set.
TEST_F(PasswordChange, EveryWayToSetAPasswordRefusesSevenCharactersAndTakesEight) {
    const std::string admin = server->login("_", "admin", "initial admin secret");
    ASSERT_FALSE(admin.empty());
    // change_password is false so that the login at the end is not refused as expired.
    const auto credential = [](const std::string& password) {
        return json{{"realm", "shop"}, {"username", "floor"}, {"change_password", false},
                    {"password_input", {{"plaintext", password}}}};
    };
    const std::string refusal = "\"Bad Request: password must be at least 8 characters\"";
    const auto short_create = server->call(admin, "POST", "/realms/shop/userpass", credential("seven c"));
    EXPECT_EQ(short_create.status, 400);
    EXPECT_EQ(short_create.body, refusal);
    // The 201 for the same user name also shows that the refused create left no user behind.
    // "eight ch" is exactly eight characters, the space included, and "seven c" one fewer.
    ASSERT_EQ(server->call(admin, "POST", "/realms/shop/userpass", credential("eight ch")).status, 201);
    const auto short_replace = server->call(admin, "PUT", "/realms/shop/userpass/floor", credential("seven c"));
    EXPECT_EQ(short_replace.status, 400);
    EXPECT_EQ(short_replace.body, refusal);
    EXPECT_EQ(server->call(admin, "PUT", "/realms/shop/userpass/floor", credential("eight c2")).status, 200);

    const auto short_change = change("shop", "floor", "eight c2", plaintext("seven c"));
    EXPECT_EQ(short_change.status, 400);
    EXPECT_EQ(short_change.body, refusal);
    // Succeeds with "eight c2" as the current password, so the replacement took effect and the
    // refused change before it altered nothing.
    EXPECT_EQ(change("shop", "floor", "eight c2", plaintext("eight c3")).status, 204);
    EXPECT_EQ(server->login_reply("shop", "floor", "eight c3").status, 200);
}

TEST_F(PasswordChange, AnEnrolledUserChangesWithACodeTakenOnce) {
    // The code is kept in the body so that the replay below sends the very same one.
    const json body = {{"new_password", {{"plaintext", "totp-new"}}}, {"totp_code", current_totp_code()}};
    const auto changed = change("dev", "totpuser", "totp-pw", body);
    ASSERT_EQ(changed.status, 204) << changed.body;
    // The code is spent: a login with it, in the same step, is refused.
    const auto replayed = server->login_reply("dev", "totpuser", "totp-new", json{{"totp_code", body["totp_code"]}}.dump());
    EXPECT_EQ(replayed.status, 401) << replayed.body;
    // The body matters because a wrong password is a 401 as well; this message shows that the new
    // password was accepted and only the code refused.
    EXPECT_EQ(replayed.body, "\"Invalid TOTP code\"");
}

// An identity provider's token signs in but has no password here to change.
TEST(PasswordChangeByBearer, IsForbidden) {
    // The key set is served from this machine, so the server must be allowed to fetch keys from
    // loopback addresses.
    SqliteServer server({.root_keys = std::string(unlimited_logins) + "key_set_allowed_networks = [\"127.0.0.0/8\"]\n",
                         .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", "initial admin secret"}}});
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const std::string admin = server.login("_", "admin", "initial admin secret");
    const TestKey signer(TestKeyKind::Rsa);
    KeySetServer keys;
    keys.serve("/keys", key_set({signer.jwk("k1")}));
    const json realm = {
        {"id", "partners"},
        {"auth_params",
         {{"jwt_params",
           {{"idp_params",
             {{{"jwt_issuer_uri", "https://idp.example"}, {"jwks_uri", keys.url("/keys")}, {"jwt_audience", "sentrel"}}}}}}}},
        {"session_max_age_seconds", 3600},
        {"session_max_stale_age_seconds", 900}};
    ASSERT_EQ(server.call(admin, "POST", "/admins/realms", realm).status, 201);
    // Issuer, audience and key id repeat what the realm and the key set hold, and the token
    // expires in 600 seconds, so nothing about the token itself should cause the refusal.
    const std::string token = signer.sign(
        "RS256", {{"sub", "p1"}, {"iss", "https://idp.example"}, {"aud", "sentrel"}, {"exp", now_seconds() + 600}}, "k1");
    const auto refused = server.request("POST", "/login/password?realm=partners",
                                        {"-H", "Authorization: Bearer " + token}, plaintext("x"));
    // 403 rather than 401: the caller is recognised but may not do this. The one-character
    // password is not what gets reported, so the kind of login is judged first.
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.body, "\"Forbidden: Only a username and password login can change its password\"");
}

}  // namespace
}  // namespace sentrel::e2e::own_password
