// App tokens, AppRole roles with secret ids, and Kubernetes roles of the SQLite store.

#include <chrono>

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "unit/database/store_fixture.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::strings;
using testing::take;

class AppTokens : public testing::StoreTest {};
class AppRoles : public testing::StoreTest {};
class K8sRoles : public testing::StoreTest {};

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

AppToken token(std::string_view text, std::int64_t expiry, bool renewable) {
    AppToken result;
    result.token_hash = digest(text);
    result.entity = "ci";
    result.policies = strings("deploy");
    result.expiry = expiry;
    result.renewable = renewable;
    result.lease_duration_secs = 60;
    result.created_at = 1;
    return result;
}

AppRole role(std::string name, std::string role_id) {
    AppRole result;
    result.name = std::move(name);
    result.role_id = std::move(role_id);
    result.secret_id_ttl_secs = 600;
    result.token_ttl_secs = 3600;
    result.token_policies = strings("read", "write");
    return result;
}

AppSecretId secret_id(std::string accessor, std::string_view secret, std::string role_name, std::int64_t uses,
                      std::int64_t expiry = 0) {
    AppSecretId result;
    result.accessor = std::move(accessor);
    result.secret_id_hash = digest(secret);
    result.role_name = std::move(role_name);
    result.num_uses_remaining = uses;
    result.expiry = expiry;
    return result;
}

TEST_F(AppTokens, LookupMatchesOnlyLiveTokens) {
    std::int64_t issued_at = now();
    with_store([&](Database& store) -> asio::awaitable<void> {
        const auto endless = token("endless", 0, false);
        take(co_await store.issue_app_token(endless));
        take(co_await store.issue_app_token(token("ending", issued_at, false)));
        take(co_await store.issue_app_token(token("later", issued_at + 100, false)));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless"))), endless);
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("ending"))).has_value());
        EXPECT_TRUE(take(co_await store.lookup_app_token(digest("later"))).has_value());
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("unknown"))).has_value());

        auto duplicate = co_await store.issue_app_token(endless);
        EXPECT_EQ(duplicate ? AuthDbError::Kind::Conflict : duplicate.error().kind(), AuthDbError::Kind::Query);

        take(co_await store.revoke_app_token(digest("endless")));
        take(co_await store.revoke_app_token(digest("unknown")));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("endless"))).has_value());
    });
    EXPECT_EQ(file_.text("SELECT policies FROM app_tokens WHERE expiry > 0 LIMIT 1"), R"(["deploy"])");
}

TEST_F(AppTokens, PoliciesThatDoNotParseReadAsEmpty) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(token("t", 0, false)));
    });
    ASSERT_TRUE(file_.connect()->execute("UPDATE app_tokens SET policies = ''"));
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.lookup_app_token(digest("t")))->policies.empty());
    });
}

TEST_F(AppTokens, RenewalMovesTheEndToNowPlusTheLease) {
    const std::int64_t start = now();
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(token("hour", start + 3600, true)));
        take(co_await store.issue_app_token(token("endless", 0, true)));
        take(co_await store.issue_app_token(token("fixed", 0, false)));
        take(co_await store.issue_app_token(token("expired", start, true)));

        take(co_await store.renew_app_token(digest("hour")));
        const auto renewed = take(co_await store.lookup_app_token(digest("hour")))->expiry;
        EXPECT_GE(renewed, start + 60);
        EXPECT_LE(renewed, now() + 60);

        take(co_await store.renew_app_token(digest("endless")));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless")))->expiry, 0);

        for (const char* refused : {"fixed", "expired", "unknown"}) {
            EXPECT_EQ(failure_text(co_await store.renew_app_token(digest(refused))),
                      "unexpected DB error: token not found, expired, or not renewable")
                << refused;
        }
    });
}

TEST_F(AppRoles, CreateReplacesByNameAndRoleIdsStayUnique) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(role("deployer", "id-1")));
        AppRole changed = role("deployer", "id-2");
        changed.bind_secret_id = false;
        changed.token_policies.clear();
        take(co_await store.create_approle(changed));
        EXPECT_EQ(take(co_await store.get_approle_by_name("deployer")), changed);
        EXPECT_EQ(take(co_await store.get_approle_by_role_id("id-2")), changed);
        EXPECT_FALSE(take(co_await store.get_approle_by_role_id("id-1")).has_value());

        auto taken = co_await store.create_approle(role("other", "id-2"));
        EXPECT_EQ(taken ? AuthDbError::Kind::Conflict : taken.error().kind(), AuthDbError::Kind::Query);

        take(co_await store.create_approle(role("B", "id-3")));
        take(co_await store.create_approle(role("a", "id-4")));
        EXPECT_EQ(take(co_await store.list_approle_names()), strings("B", "a", "deployer"));
    });
}

TEST_F(AppRoles, ConsumingSecretIdsSpendsUses) {
    const std::int64_t start = now();
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(role("deployer", "id-1")));
        take(co_await store.create_approle(role("other", "id-2")));
        take(co_await store.create_secret_id(secret_id("three", "s3", "deployer", 3)));
        take(co_await store.create_secret_id(secret_id("once", "s1", "deployer", 1)));
        take(co_await store.create_secret_id(secret_id("unlimited", "s-1", "deployer", -1)));
        take(co_await store.create_secret_id(secret_id("zero", "s0", "deployer", 0)));
        take(co_await store.create_secret_id(secret_id("expired", "sx", "deployer", 5, start)));

        const auto consume = [&](std::string_view role_name, std::string_view secret) -> DbTask<std::optional<std::string>> {
            const auto hash = digest(secret);
            co_return co_await store.consume_secret_id(role_name, hash);
        };
        EXPECT_EQ(take(co_await consume("deployer", "s3")), std::optional<std::string>("three"));
        EXPECT_EQ(take(co_await consume("deployer", "s1")), std::optional<std::string>("once"));
        EXPECT_FALSE(take(co_await consume("deployer", "s1")).has_value());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(take(co_await consume("deployer", "s-1")), std::optional<std::string>("unlimited"));
            EXPECT_EQ(take(co_await consume("deployer", "s0")), std::optional<std::string>("zero"));
        }
        EXPECT_FALSE(take(co_await consume("other", "s3")).has_value());
        EXPECT_FALSE(take(co_await consume("deployer", "sx")).has_value());
        EXPECT_FALSE(take(co_await consume("deployer", "wrong")).has_value());

        auto orphan = co_await store.create_secret_id(secret_id("orphan", "so", "nobody", 1));
        EXPECT_EQ(orphan ? AuthDbError::Kind::Conflict : orphan.error().kind(), AuthDbError::Kind::Query);
    });
    EXPECT_EQ(file_.text("SELECT num_uses_remaining FROM app_secret_ids WHERE accessor = 'three'"), "2");
    EXPECT_EQ(file_.text("SELECT num_uses_remaining || '|' || expiry FROM app_secret_ids WHERE accessor = 'expired'"),
              "5|" + std::to_string(start));
    EXPECT_EQ(file_.text("SELECT group_concat(num_uses_remaining) FROM app_secret_ids WHERE accessor IN "
                         "('unlimited', 'zero') ORDER BY accessor"),
              "-1,0");
}

TEST_F(AppRoles, SecretIdsGoOnlyThroughTheirRole) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(role("deployer", "id-1")));
        take(co_await store.create_approle(role("other", "id-2")));
        take(co_await store.create_secret_id(secret_id("a1", "s1", "deployer", -1)));
        take(co_await store.create_secret_id(secret_id("a2", "s2", "deployer", -1)));
        take(co_await store.destroy_secret_id("other", "a1"));
        EXPECT_TRUE(take(co_await store.consume_secret_id("deployer", digest("s1"))).has_value());
        take(co_await store.destroy_secret_id("deployer", "a1"));
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("s1"))).has_value());

        take(co_await store.delete_approle("deployer"));
        take(co_await store.delete_approle("deployer"));
        EXPECT_FALSE(take(co_await store.get_approle_by_name("deployer")).has_value());
    });
    EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_secret_ids"), 0);
}

TEST_F(K8sRoles, UpsertReadListAndNullColumns) {
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.list_k8s_role_names()).empty());
        K8sRole ci;
        ci.name = "ci";
        ci.jwks_url = "https://k8s.example/jwks";
        ci.bound_sa_names = R"(["builder"])";
        ci.bound_sa_namespaces = R"(["ci"])";
        ci.token_ttl_secs = 600;
        ci.expected_issuer = "https://k8s.example";
        ci.bound_audiences = R"(["sentrel"])";
        take(co_await store.create_k8s_role(ci));
        EXPECT_EQ(take(co_await store.get_k8s_role("ci")), ci);
        ci.expected_issuer.reset();
        ci.token_ttl_secs = 60;
        take(co_await store.create_k8s_role(ci));
        EXPECT_EQ(take(co_await store.get_k8s_role("ci")), ci);
        ci.name = "Build";
        take(co_await store.create_k8s_role(ci));
        EXPECT_EQ(take(co_await store.list_k8s_role_names()), strings("Build", "ci"));
        take(co_await store.delete_k8s_role("Build"));
        take(co_await store.delete_k8s_role("Build"));
        EXPECT_FALSE(take(co_await store.get_k8s_role("Build")).has_value());
    });
    // Written by hand (a TEXT column turns numbers into text, but keeps a BLOB): an audience list
    // that is no text reads as "[]".
    ASSERT_TRUE(file_.connect()->execute("UPDATE k8s_roles SET bound_audiences = X'00'"));
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(take(co_await store.get_k8s_role("ci"))->bound_audiences, "[]");
    });
}

}  // namespace
}  // namespace sentrel::database
