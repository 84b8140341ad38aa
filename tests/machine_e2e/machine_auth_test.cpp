// Machine authentication end to end against the binary on SQLite: a super administrator sets
// up an AppRole, a machine logs in with its role id and secret id and uses its token on
// /auth/token; Kubernetes roles are managed with their jwks_url refusals; realm
// administrators and anonymous callers are kept out of the role scopes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// Drives one server, shared by the suite, through its HTTP interface. SetUpTestSuite starts it,
// logs in the super administrator and uses that session to create realm r1 and its administrator
// alice, whose session is kept too. The tests then call with the super cookie, the realm cookie, a
// machine token or nothing, and compare the answers. What a test stores stays for those after it:
// the role listing expects ci alone, so another Kubernetes role left behind would break it.
constexpr const char* super_password = "super admin secret";

std::string key_path(const std::string& name) { return std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/" + name; }

SentrelConfig machine_config(const TempDir& dir) {
    // A top-level TOML key has to stand before the first table, hence root_keys. The high burst
    // keeps the logins of the suite from running into the rate limit.
    return {.root_keys = "login_rate_limit_burst = 100000\n",
            .tables = "[session_jwt_params]\njwt_ec_private_key = \"" + key_path("es256_private.pem") +
                      "\"\njwt_ec_public_key = \"" + key_path("es256_public.pem") + "\"\n\n[database_params]\n" +
                      "backend = \"sqlite\"\nconnection_url = \"sqlite://" + (dir.path() / "sentrel.db").string() +
                      "\"\n",
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", super_password}}};
}

class MachineAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        process = new SentrelProcess(*dir, machine_config(*dir));
        ASSERT_TRUE(process->start()) << process->stderr_text();
        ASSERT_TRUE(process->wait_for_stdout("Starting the HTTPS Auth auth server..."));
        // Needs the running process, and has to come before the as_super calls, which read this
        // cookie.
        super_cookie = new std::string(login("admin", super_password));
        ASSERT_FALSE(super_cookie->empty());

        // A realm administrator of r1, with its credential in "_".
        const json realm = {{"id", "r1"},
                            {"auth_params", {{"username_password_params", {{"allow_expired_passwords", false}}}}},
                            {"session_max_age_seconds", 3600},
                            {"session_max_stale_age_seconds", 3600}};
        ASSERT_EQ(as_super("POST", "/admins/realms", realm).status, 201);
        // This makes alice an administrator but gives her no password; the credential below does
        // that, and her login needs both.
        ASSERT_EQ(as_super("POST", "/admins", json{{"id", "alice"}, {"realms", {"r1"}}}).status, 201);
        const json credential = {{"realm", "_"}, {"username", "alice"}, {"change_password", false},
                                 {"password_input", {{"plaintext", "alice-pw"}}}};
        ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential).status, 201);
        realm_cookie = new std::string(login("alice", "alice-pw"));
        ASSERT_FALSE(realm_cookie->empty());
    }
    // The process goes before the directory, which holds its database. Deleting null is harmless,
    // so this also works after a set-up that stopped half way.
    static void TearDownTestSuite() {
        delete realm_cookie;
        delete super_cookie;
        delete process;
        delete dir;
    }

    // Returns the bare session value, or an empty string when the reply sets no such cookie, which
    // the callers check for.
    static std::string login(const std::string& user, const std::string& password) {
        const auto cookie = curl(process->url("/login?realm=_"), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                                  "Content-Type: application/json", "--data-binary", "{}"})
                                .header("Set-Cookie");
        if (!cookie || !cookie->starts_with("_ea_=")) return {};
        // The prefix is five characters long: in "_ea_=abc; Path=/" the semicolon is at 8, so 8 -
        // 5 = 3 characters are taken, "abc". Without a semicolon the length is huge and substr
        // takes all that is left.
        return cookie->substr(5, cookie->find(';') - 5);
    }

    static HttpReply send(const std::string& method, const std::string& path, std::vector<std::string> arguments,
                          const std::optional<json>& body = std::nullopt) {
        // The JSON content type is added only together with body. A caller that wants a body
        // without that header passes --data-binary among the arguments instead, as the AppRole
        // logins do.
        arguments.insert(arguments.begin(), {"-X", method});
        if (body) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
        return curl(process->url(path), arguments);
    }
    static HttpReply as_super(const std::string& method, const std::string& path,
                              const std::optional<json>& body = std::nullopt) {
        return send(method, path, {"-H", "Cookie: _ea_=" + *super_cookie}, body);
    }
    // Sends no cookie, so the token is the only proof of identity.
    static HttpReply with_token(const std::string& method, const std::string& path, const std::string& token) {
        return send(method, path, {"-H", "X-Vault-Token: " + token});
    }

    // Static because googletest builds a new fixture object for each test, while the server and
    // the sessions have to last for the suite.
    static TempDir* dir;
    static SentrelProcess* process;
    static std::string* super_cookie;
    static std::string* realm_cookie;
};

TempDir* MachineAuth::dir = nullptr;
SentrelProcess* MachineAuth::process = nullptr;
std::string* MachineAuth::super_cookie = nullptr;
std::string* MachineAuth::realm_cookie = nullptr;

TEST_F(MachineAuth, AppRoleLoginGivesATokenForTheSelfServiceEndpoints) {
    // The 600 seconds come back below as the lease duration and in the log line.
    ASSERT_EQ(as_super("POST", "/auth/approle/role/deployer", json{{"token_ttl", 600}, {"token_policies", {"deploy"}}})
                  .status,
              204);
    const auto role_id_reply = as_super("GET", "/auth/approle/role/deployer/role-id");
    ASSERT_EQ(role_id_reply.status, 200) << role_id_reply.body;
    const std::string role_id = json::parse(role_id_reply.body)["data"]["role_id"];
    // Good for a single login, which is what makes the second attempt below fail.
    const auto secret_reply = as_super("POST", "/auth/approle/role/deployer/secret-id", json{{"num_uses", 1}});
    ASSERT_EQ(secret_reply.status, 200) << secret_reply.body;
    const std::string secret_id = json::parse(secret_reply.body)["data"]["secret_id"];

    // The login scope is open: no cookie, any content type.
    const auto login_reply =
        send("PUT", "/auth/approle/login", {"--data-binary", json{{"role_id", role_id}, {"secret_id", secret_id}}.dump()});
    ASSERT_EQ(login_reply.status, 200) << login_reply.body;
    const json auth = json::parse(login_reply.body)["auth"];
    EXPECT_EQ(auth["lease_duration"], 600);
    EXPECT_EQ(auth["metadata"], json({{"role_name", "deployer"}}));
    const std::string token = auth["client_token"];
    EXPECT_TRUE(process->wait_for_stdout("AppRole login: issued token for role 'deployer' (ttl=600s, policies=[\"deploy\"])"));
    // The wait above has made sure that the login is already logged, so these searches cover the
    // lines that could have leaked the secret id or the token.
    EXPECT_EQ(process->stdout_text().find(secret_id), std::string::npos);
    EXPECT_EQ(process->stdout_text().find(token), std::string::npos);

    // The same pair again, now that its one use is spent. The answer does not say which of the two
    // was wrong.
    const auto spent = send("POST", "/auth/approle/login", {"--data-binary",
                                                            json{{"role_id", role_id}, {"secret_id", secret_id}}.dump()});
    EXPECT_EQ(spent.status, 403);
    EXPECT_EQ(spent.body, R"("Forbidden: invalid role_id or secret_id")");

    const auto lookup = with_token("GET", "/auth/token/lookup-self", token);
    ASSERT_EQ(lookup.status, 200) << lookup.body;
    EXPECT_EQ(json::parse(lookup.body)["data"]["id"], token);
    EXPECT_EQ(json::parse(lookup.body)["data"]["entity_id"], "deployer");
    const auto renew = with_token("POST", "/auth/token/renew-self", token);
    ASSERT_EQ(renew.status, 200) << renew.body;
    // Renewing keeps the token and does not hand out another.
    EXPECT_EQ(json::parse(renew.body)["auth"]["client_token"], token);

    EXPECT_EQ(with_token("POST", "/auth/token/revoke-self", token).status, 204);
    EXPECT_TRUE(process->wait_for_stdout("app token revoked for entity 'deployer'"));
    // The same request got 200 before the revocation.
    EXPECT_EQ(with_token("GET", "/auth/token/lookup-self", token).status, 403);
    // A missing token is answered with 403 here, whereas the role scopes answer a caller without a
    // session with 401.
    EXPECT_EQ(send("GET", "/auth/token/lookup-self", {}).status, 403);
}

TEST_F(MachineAuth, KubernetesRolesAreManagedWithTheirJwksUrlChecks) {
    const auto refused = as_super("POST", "/auth/kubernetes/role/ci", json{{"jwks_url", "https://[::ffff:127.0.0.1]/keys"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"("Bad Request: jwks_url must not point to a private or loopback IP address")");
    // Same host as the accepted address below, so it is the http scheme that gets it refused.
    EXPECT_EQ(as_super("POST", "/auth/kubernetes/role/ci", json{{"jwks_url", "http://k8s.example/keys"}}).status, 400);

    ASSERT_EQ(as_super("POST", "/auth/kubernetes/role/ci",
                       json{{"jwks_url", "https://k8s.example/keys"}, {"bound_service_account_namespaces", {"team"}}})
                  .status,
              204);
    // The request named no lifetime, so 3600 is the default.
    EXPECT_TRUE(process->wait_for_stdout("Kubernetes role 'ci' created/updated (ttl=3600s)"));
    const auto read = as_super("GET", "/auth/kubernetes/role/ci");
    ASSERT_EQ(read.status, 200) << read.body;
    // The request bound namespaces but no account names, and the role must read back with the
    // wildcard.
    EXPECT_EQ(json::parse(read.body)["data"]["bound_service_account_names"], json({"*"}));
    EXPECT_EQ(as_super("GET", "/auth/kubernetes/role?list=true").body, R"({"data":{"keys":["ci"]}})");
    EXPECT_EQ(as_super("DELETE", "/auth/kubernetes/role/ci").status, 204);
    // A role that is gone is answered with 400, not 404.
    EXPECT_EQ(as_super("GET", "/auth/kubernetes/role/ci").status, 400);
}

TEST_F(MachineAuth, RoleScopesAdmitOnlySuperAdministrators) {
    for (const char* path : {"/auth/approle/role", "/auth/kubernetes/role"}) {
        // A valid session without the needed rank gets 403; no session at all gets 401.
        const auto realm_admin = send("GET", path, {"-H", "Cookie: _ea_=" + *realm_cookie});
        EXPECT_EQ(realm_admin.status, 403) << path;
        EXPECT_EQ(realm_admin.body, R"("Forbidden: Only super admins can manage machine roles")");
        EXPECT_EQ(send("GET", path, {}).status, 401) << path;
    }
}

}  // namespace
}  // namespace sentrel::e2e
