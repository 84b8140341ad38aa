// The Kubernetes login against the binary on SQLite: the open scope answers without a cookie,
// its log lines give the reasons of refusals but never a token or a URL's password, and the
// token ends with its role.

#include <cstdlib>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/stores/database_factory.hpp"
#include "support/http_client.hpp"
#include "support/key_set_server.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_tokens.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

std::string store_path(const TempDir& dir) { return (dir.path() / "sentrel.db").string(); }

// The test's key sets are served on loopback, which downloads reach only when it is listed.
SentrelConfig sqlite_config(const TempDir& dir) {
    return {.root_keys = "key_set_allowed_networks = [\"127.0.0.0/8\"]\n",
            .tables = "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" + store_path(dir) + "\"\n",
            .log_level = "info"};
}

// Roles are written straight into the store: role administration refuses plain-HTTP loopback URLs.
template <class Change>
void change_store(const TempDir& dir, Change change) {
    config::DatabaseParams params;
    params.connection_url = "sqlite://" + store_path(dir);
    params.max_connections = 1;
    const auto changed = run_coroutine([&]() -> boost::asio::awaitable<std::expected<void, database::AuthDbError>> {
        auto store = co_await server::stores::create_database(testing::pools().cpu, params);
        if (!store) co_return std::unexpected(store.error());
        co_return co_await change(**store);
    }());
    ASSERT_TRUE(changed) << changed.error().message();
}

void add_role(const TempDir& dir, const database::K8sRole& role) {
    change_store(dir, [&](database::Database& store) { return store.create_k8s_role(role); });
}

database::K8sRole role_at(const std::string& name, const std::string& url) {
    return {.name = name,
            .jwks_url = url,
            .bound_sa_names = R"(["*"])",
            .bound_sa_namespaces = R"(["team"])",
            .token_ttl_secs = 600,
            .expected_issuer = std::nullopt,
            .bound_audiences = "[]"};
}

TEST(K8sLoginEndToEnd, LogsInThroughTheOpenScopeLogsNoSecretAndEndsWithTheRole) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    const TestKey signer(TestKeyKind::Rsa);
    const TestKey hmac(TestKeyKind::Hmac);
    KeySetServer keys;
    keys.serve("/keys", key_set({signer.jwk("sa")}));
    TempDir dir;
    SentrelProcess process(dir, sqlite_config(dir));
    ASSERT_TRUE(process.start()) << process.stderr_text();
    ASSERT_TRUE(process.wait_for_stdout("Starting the HTTPS Auth auth server..."));
    add_role(dir, role_at("ci", keys.url("/keys")));
    add_role(dir, role_at("leaky", "http://reader:hunter2@127.0.0.1:1/keys"));

    const auto login = [&](const std::string& role, const std::string& jwt) {
        return curl(process.url("/auth/kubernetes/login"),
                    {"-X", "POST", "--data-binary", json{{"role", role}, {"jwt", jwt}}.dump()});
    };
    const json claims = {{"sub", "system:serviceaccount:team:builder"},
                         {"iss", "https://kubernetes.default.svc"},
                         {"exp", now_seconds() + 600}};
    const std::string jwt = signer.sign("RS256", claims, "sa");
    const auto issued = login("ci", jwt);
    ASSERT_EQ(issued.status, 200) << issued.body;
    const std::string token = json::parse(issued.body)["auth"]["client_token"];
    EXPECT_TRUE(process.wait_for_stdout("Kubernetes login: issued token for entity 'team/builder' (role='ci', ttl=600s)"));
    const auto with_token = [&](const char* method, const char* path) {
        return curl(process.url(path), {"-X", method, "-H", "X-Vault-Token: " + token}).status;
    };
    EXPECT_EQ(with_token("GET", "/auth/token/lookup-self"), 200);

    const std::string symmetric = hmac.sign("HS256", claims, "sa");
    const auto refused = login("ci", symmetric);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"("Forbidden: invalid Kubernetes login credentials")");
    EXPECT_TRUE(process.wait_for_stdout(
        "Kubernetes login: JWT validation failed for role 'ci': unsupported JWT algorithm 'HS256': only asymmetric "
        "algorithms (RS256/RS384/RS512/ES256/ES384) are accepted"));
    EXPECT_EQ(login("ghost", jwt).status, 403);
    EXPECT_TRUE(process.wait_for_stdout("Kubernetes login: role 'ghost' not found"));

    EXPECT_EQ(login("leaky", jwt).status, 500);
    EXPECT_TRUE(process.wait_for_stdout("Kubernetes login: failed to fetch JWKS from http://reader:**********@127.0.0.1:1/keys: "));

    // The role's deletion ends the token it issued.
    change_store(dir, [](database::Database& store) { return store.delete_k8s_role("ci"); });
    EXPECT_EQ(with_token("GET", "/auth/token/lookup-self"), 403);
    EXPECT_EQ(with_token("POST", "/auth/token/renew-self"), 403);

    const std::string log = process.stdout_text();
    EXPECT_NE(log.find(R"(fn_name="k8s_login")"), std::string::npos);
    for (const std::string& secret : {jwt, token, symmetric, std::string("hunter2")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace sentrel::e2e
