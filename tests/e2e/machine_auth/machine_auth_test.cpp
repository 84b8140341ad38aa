// Machine authentication end to end against the binary on SQLite: a super administrator sets
// up an AppRole, a machine logs in with its role id and secret id and uses its token on
// /auth/token; Kubernetes roles are managed with their jwks_url refusals; realm
// administrators and anonymous callers are kept out of the role scopes.

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// A realm administrator of r1 beside the super administrator.
class MachineAuth : public AdminServerTest {
protected:
    void SetUp() override {
        AdminServerTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the code would go on to call a server that may not be running.
        if (!HasFatalFailure()) realm_cookie = add_realm_admin("alice", {"r1"}, "alice-pw");
    }

    HttpReply with_token(const std::string& method, const std::string& path, const std::string& token) const {
        // The token travels in its own header and no session cookie is sent, so the answer depends
        // on the token alone.
        return server.request(method, path, {"-H", "X-Vault-Token: " + token});
    }

    std::string realm_cookie;
};

TEST_F(MachineAuth, AppRoleLoginGivesATokenForTheSelfServiceEndpoints) {
    // The two role settings are followed through the login: 600 comes back as the lease duration,
    // and the policy list appears in the log line.
    ASSERT_EQ(as_super("POST", "/auth/approle/role/deployer", json{{"token_ttl", 600}, {"token_policies", {"deploy"}}})
                  .status,
              204);
    const auto role_id_reply = as_super("GET", "/auth/approle/role/deployer/role-id");
    ASSERT_EQ(role_id_reply.status, 200) << role_id_reply.body;
    const std::string role_id = json::parse(role_id_reply.body)["data"]["role_id"];
    // One use means that the first login spends the secret id, which the second login with the
    // same pair relies on.
    const auto secret_reply = as_super("POST", "/auth/approle/role/deployer/secret-id", json{{"num_uses", 1}});
    ASSERT_EQ(secret_reply.status, 200) << secret_reply.body;
    const std::string secret_id = json::parse(secret_reply.body)["data"]["secret_id"];

    // The login scope is open: no cookie, any content type.
    const auto login_reply =
        server.request("PUT", "/auth/approle/login", {"--data-binary", json{{"role_id", role_id}, {"secret_id", secret_id}}.dump()});
    ASSERT_EQ(login_reply.status, 200) << login_reply.body;
    const json auth = json::parse(login_reply.body)["auth"];
    EXPECT_EQ(auth["lease_duration"], 600);
    EXPECT_EQ(auth["metadata"], json({{"role_name", "deployer"}}));
    const std::string token = auth["client_token"];
    // Waiting for this line comes before the two searches below. Otherwise the secret id and the
    // token could seem absent from the log merely because the login's output had not arrived yet.
    EXPECT_TRUE(server.process().wait_for_stdout("AppRole login: issued token for role 'deployer' (ttl=600s, policies=[\"deploy\"])"));
    EXPECT_EQ(server.process().stdout_text().find(secret_id), std::string::npos);
    EXPECT_EQ(server.process().stdout_text().find(token), std::string::npos);

    // The same pair that just worked is now refused, and the message does not tell which of the
    // two ids was at fault.
    const auto spent = server.request("POST", "/auth/approle/login", {"--data-binary",
                                                            json{{"role_id", role_id}, {"secret_id", secret_id}}.dump()});
    EXPECT_EQ(spent.status, 403);
    EXPECT_EQ(spent.body, R"("Forbidden: invalid role_id or secret_id")");

    const auto lookup = with_token("GET", "/auth/token/lookup-self", token);
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    EXPECT_EQ(json::parse(lookup.body)["data"]["id"], token);
    EXPECT_EQ(json::parse(lookup.body)["data"]["entity_id"], "deployer");
    const auto renew = with_token("POST", "/auth/token/renew-self", token);
    ASSERT_EQ(renew.status, 200) << renew.body;
    // Renewal extends the token it was given and returns the same string, so a client need not
    // replace what it holds.
    EXPECT_EQ(json::parse(renew.body)["auth"]["client_token"], token);

    EXPECT_EQ(with_token("POST", "/auth/token/revoke-self", token).status, 204);
    EXPECT_TRUE(server.process().wait_for_stdout("app token revoked for entity 'deployer'"));
    // A revoked token and a missing one, on the next line, both get 403, where the role scopes
    // answer a caller without a cookie with 401.
    EXPECT_EQ(with_token("GET", "/auth/token/lookup-self", token).status, 403);
    EXPECT_EQ(server.request("GET", "/auth/token/lookup-self", {}).status, 403);
}

TEST_F(MachineAuth, AnAppRoleTakesItsTokensWithItWhenDeleted) {
    // With bind_secret_id off, the role id alone is enough to log in, so the logins below send
    // nothing else.
    ASSERT_EQ(as_super("POST", "/auth/approle/role/dep", json{{"token_ttl", 600}, {"bind_secret_id", false}}).status, 204);
    const std::string role_id = json::parse(as_super("GET", "/auth/approle/role/dep/role-id").body)["data"]["role_id"];
    // Each call is a login of its own and yields one more token of the same role.
    const auto login = [&] {
        const auto reply =
            server.request("POST", "/auth/approle/login", {"--data-binary", json{{"role_id", role_id}}.dump()});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body)["auth"]["client_token"].get<std::string>();
    };
    const std::string first = login();
    const std::string second = login();
    // The first token is renewed and the second is not, so the deletion is tried against both
    // kinds.
    ASSERT_EQ(with_token("POST", "/auth/token/renew-self", first).status, 200);

    ASSERT_EQ(as_super("DELETE", "/auth/approle/role/dep").status, 204);
    for (const std::string& token : {first, second}) {
        EXPECT_EQ(with_token("GET", "/auth/token/lookup-self", token).status, 403);
        EXPECT_EQ(with_token("POST", "/auth/token/renew-self", token).status, 403);
    }
    // A new role of that name does not bring them back.
    ASSERT_EQ(as_super("POST", "/auth/approle/role/dep", json{{"token_ttl", 600}, {"bind_secret_id", false}}).status, 204);
    EXPECT_EQ(with_token("GET", "/auth/token/lookup-self", first).status, 403);
}

// With app_token_max_ttl_secs = 5, a token renewed every second lives five seconds from its
// login: lookup shows that end, every renewal before it stays within it, and then the token is
// refused.
TEST(MachineTokenLife, ATokenRenewedEverySecondIsRefusedAfterItsLongestLife) {
    using Clock = std::chrono::steady_clock;
    // The lifetime cap is a root key of the server's configuration, so this test starts its own
    // server and does not use the fixture's. The password in the environment is the one the login
    // below uses.
    SqliteServer server{{.root_keys = std::string(unlimited_logins) + "app_token_max_ttl_secs = 5\n",
                         .log_level = "info",
                         .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", super_password}}}};
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const std::string cookie = server.login("_", "admin", super_password);
    ASSERT_EQ(server.call(cookie, "POST", "/auth/approle/role/dep", json{{"token_ttl", 600}, {"bind_secret_id", false}})
                  .status,
              204);
    const std::string role_id = json::parse(server.call(cookie, "GET", "/auth/approle/role/dep/role-id").body)["data"]["role_id"];
    const auto with_token = [&](const char* method, const char* path, const std::string& token) {
        return server.request(method, path, {"-H", "X-Vault-Token: " + token});
    };

    // The login happens at some moment between the two clock readings. The earlier one serves the
    // lower bound on the refusal, the later one the time limit of the loop.
    const auto before_login = Clock::now();
    const auto login = server.request("POST", "/auth/approle/login", {"--data-binary", json{{"role_id", role_id}}.dump()});
    const auto after_login = Clock::now();
    ASSERT_EQ(login.status, 200) << login.body;
    const json auth = json::parse(login.body)["auth"];
    // The role asks for 600 seconds, but the server's limit of 5 wins from the first lease on.
    EXPECT_EQ(auth["lease_duration"], 5);
    const std::string token = auth["client_token"];
    const auto lookup = with_token("GET", "/auth/token/lookup-self", token);
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    const json data = json::parse(lookup.body)["data"];
    // The end is an absolute time fixed by the creation: a token created at 1000 ends at 1005.
    EXPECT_EQ(data["max_expire_time"], data["creation_time"].get<std::int64_t>() + 5);

    std::optional<Clock::time_point> refused_at;
    int renewed = 0;
    // Eight seconds leave three beyond the longest life, so a token that is still renewed by then
    // fails the test instead of looping on.
    while (!refused_at && Clock::now() < after_login + std::chrono::seconds(8)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Read before the request goes out, so the recorded moment is never later than the
        // server's decision. That keeps the lower bound below strict.
        const auto sent = Clock::now();
        const auto renewal = with_token("POST", "/auth/token/renew-self", token);
        if (renewal.status == 403) {
            refused_at = sent;
            break;
        }
        ASSERT_EQ(renewal.status, 200) << renewal.body;
        // This compares with the configured five seconds, not with the time the token has left.
        EXPECT_LE(json::parse(renewal.body)["auth"]["lease_duration"].get<std::int64_t>(), 5);
        ++renewed;
    }
    // Four seconds and not five, because the life counts from a whole second: a login at 10.9
    // counts from 10 and ends at 15, only 4.1 seconds later.
    ASSERT_TRUE(refused_at) << "renewed for 8 s";
    // The five seconds count from the login's second: not refused before four have passed.
    EXPECT_GT(*refused_at, before_login + std::chrono::seconds(4));
    // At least one renewal succeeded, so the 403 ended a token that was being renewed and did not
    // meet one that could never be renewed.
    EXPECT_GT(renewed, 0);
    EXPECT_EQ(with_token("GET", "/auth/token/lookup-self", token).status, 403);
}

TEST_F(MachineAuth, KubernetesRolesAreManagedWithTheirJwksUrlChecks) {
    const auto refused = as_super("POST", "/auth/kubernetes/role/ci", json{{"jwks_url", "https://[::ffff:127.0.0.1]/keys"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"("Bad Request: jwks_url must not point to a private or loopback IP address")");
    // The same host and path are accepted below over https. Only the status is checked here, not
    // the reason given.
    EXPECT_EQ(as_super("POST", "/auth/kubernetes/role/ci", json{{"jwks_url", "http://k8s.example/keys"}}).status, 400);

    ASSERT_EQ(as_super("POST", "/auth/kubernetes/role/ci",
                       json{{"jwks_url", "https://k8s.example/keys"}, {"bound_service_account_namespaces", {"team"}}})
                  .status,
              204);
    // The request named no lifetime, so the 3600 seconds are the server's default.
    EXPECT_TRUE(server.process().wait_for_stdout("Kubernetes role 'ci' created/updated (ttl=3600s)"));
    const auto read = as_super("GET", "/auth/kubernetes/role/ci");
    ASSERT_EQ(read.status, 200) << read.body;
    // The names were not sent either; the role reads back with the wildcard filled in, while the
    // namespaces were given.
    EXPECT_EQ(json::parse(read.body)["data"]["bound_service_account_names"], json({"*"}));
    // The whole body is compared as text, so the list must hold this one role and the JSON must
    // stay compact.
    EXPECT_EQ(as_super("GET", "/auth/kubernetes/role?list=true").body, R"({"data":{"keys":["ci"]}})");
    EXPECT_EQ(as_super("DELETE", "/auth/kubernetes/role/ci").status, 204);
    // Reading a role that does not exist is answered with 400, not 404.
    EXPECT_EQ(as_super("GET", "/auth/kubernetes/role/ci").status, 400);
}

TEST_F(MachineAuth, RoleScopesAdmitOnlySuperAdministrators) {
    for (const char* path : {"/auth/approle/role", "/auth/kubernetes/role"}) {
        // The realm administrator is logged in but lacks the rank, hence 403; the caller without a
        // cookie below is not known at all, hence 401.
        const auto realm_admin = server.call(realm_cookie, "GET", path);
        EXPECT_EQ(realm_admin.status, 403) << path;
        EXPECT_EQ(realm_admin.body, R"("Forbidden: Only super admins can manage machine roles")");
        EXPECT_EQ(server.request("GET", path, {}).status, 401) << path;
    }
}

}  // namespace
}  // namespace sentrel::e2e
