// The credential store on PostgreSQL: schema and first-start seeding, migrations, conflicts and
// refusals, administrators, TOTP state and the machine-authentication records.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/database/refused_texts.hpp"
#include "unit/database/store_fixture.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "server/stores/database_factory.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::run_coroutine;
using testing::credential;
using testing::realm_named;
using testing::take;

Admin admin_with(std::string id, std::vector<std::string> realms) {
    Admin admin;
    admin.id = std::move(id);
    admin.userpass = admin.id;
    admin.realms = std::move(realms);
    return admin;
}

std::vector<std::uint8_t> digest(char fill) { return std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(fill)); }

class PostgresCredentialStore : public testing::PostgresSchemaTest {
protected:
    void with_store(std::function<asio::awaitable<void>(Database&)> body) {
        run_coroutine([&]() -> asio::awaitable<void> {
            auto store = take(co_await server::stores::create_database(params()));
            co_await body(*store);
        });
    }
};

TEST_F(PostgresCredentialStore, FirstStartCreatesTheTablesAndSeedsOnce) {
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.validate_userpass("_", "admin", testing::initial_password)));
        co_return;
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema()"), 8);
    EXPECT_EQ(text("SELECT admin_id || '|' || realm_id FROM admin_realms"), "admin|_");
    EXPECT_EQ(text("SELECT totp_enabled::text FROM admin"), "NULL");
    // A second start changes nothing and needs no password.
    ::unsetenv(testing::initial_password_variable);
    with_store([&](Database&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(count("SELECT COUNT(*) FROM userpass"), 1);
}

TEST_F(PostgresCredentialStore, OlderTablesGetTheirMissingColumns) {
    sql("CREATE TABLE realm (id TEXT PRIMARY KEY, auth_params JSONB NOT NULL, cookie_max_age_seconds BIGINT NOT "
        "NULL, max_stale_age_seconds BIGINT NOT NULL)");
    sql("CREATE TABLE userpass (realm TEXT NOT NULL, username TEXT NOT NULL, password BYTEA NOT NULL, "
        "change_password BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (realm, username))");
    sql(R"(INSERT INTO realm VALUES ('old', '{"jwt_params":null}', 60, 30))");
    sql("INSERT INTO userpass VALUES ('old', 'u', 'x', false)");
    with_store([&](Database& store) -> asio::awaitable<void> {
        auto realm = take(co_await store.get_realm("old"));
        EXPECT_EQ(realm->certificate_max_age_seconds, 31536000);
        auto user = take(co_await store.get_userpass("old", "u"));
        EXPECT_TRUE(user->roles.empty());
        EXPECT_FALSE(user->extra_claims.has_value());
        EXPECT_EQ(user->password_hash, "");
    });
    // A store with a realm is not seeded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin"), 0);
}

TEST_F(PostgresCredentialStore, RealmsAndCredentialsReportConflictsAndRefusals) {
    const std::vector<std::string> no_roles;
    const auto bad_ids = testing::strings("", "a b", "\u00fc", "a;b");
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        EXPECT_EQ(failure_text(co_await store.create_realm(realm_named("r"))), "realm 'r' already exists");
        for (const auto& bad : bad_ids) {
            auto refused = co_await store.create_realm(realm_named(bad));
            EXPECT_EQ(refused.error().kind(), AuthDbError::Kind::Query) << bad;
        }
        auto orphan = co_await store.create_userpass(credential("nowhere", "u"));
        EXPECT_EQ(orphan.error().kind(), AuthDbError::Kind::Query);
        take(co_await store.create_userpass(credential("r", "u")));
        EXPECT_EQ(failure_text(co_await store.create_userpass(credential("r", "u"))),
                  "credentials for 'u' already exist in realm 'r'");
        auto listed = take(co_await store.list_userpass_by_realm("r"));
        if (listed.size() != 1U) throw std::runtime_error("expected one credential");
        EXPECT_EQ(listed[0].password_hash, "$argon2id$stub");
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "u", "wrong")), "Invalid credentials");
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "nobody", "x")), "Invalid credentials");
        take(co_await store.update_userpass_metadata("missing", "u", true, no_roles));
    });
    sql("UPDATE userpass SET roles = 'not json'");
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(failure_text(co_await store.get_userpass("r", "u"))
                        .starts_with("unexpected DB error: failed to deserialize roles for user 'u': "));
        take(co_await store.delete_realm("r"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
    });
}

TEST_F(PostgresCredentialStore, AdministratorsKeepTheirRealmsAndIdentities) {
    Admin first = admin_with("first", testing::strings("a", "_"));
    first.digital_credentials = std::map<std::string, std::string>{{"kind", "vp"}};
    const Admin unknown_realm = admin_with("first", testing::strings("missing"));
    const Admin no_realms = admin_with("first", {});
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("a")));
        take(co_await store.create_admin(first));
        EXPECT_EQ(failure_text(co_await store.create_admin(first)), "admin 'first' already exists");
        auto found = take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                    R"({"kind":"vp"})"));
        if (found.size() != 1U) throw std::runtime_error("expected one administrator");
        EXPECT_EQ(found[0].realms.size(), 2U);
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials, "vp")).empty());
        EXPECT_EQ(take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, "first")).size(), 1U);

        // A refused realm link leaves the administrator as it was.
        auto refused = co_await store.update_admin(unknown_realm);
        EXPECT_EQ(refused.error().kind(), AuthDbError::Kind::Query);
        EXPECT_EQ(take(co_await store.get_admin("first"))->realms.size(), 2U);
        take(co_await store.update_admin(no_realms));
        EXPECT_TRUE(take(co_await store.get_admin("first"))->realms.empty());
        EXPECT_FALSE(take(co_await store.get_admin("first"))->totp_enabled.has_value());
    });
    sql(R"(UPDATE admin SET digital_credentials = '["x"]' WHERE id = 'first')");
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(failure_text(co_await store.list_admins())
                        .starts_with("unexpected DB error: Failed to deserialize digital_credentials: "));
        co_return;
    });
}

// A stored document as deep as the server will keep is read on the event loop's fiber stack.
TEST_F(PostgresCredentialStore, RealmDocumentsAsDeepAsTheServerKeepsAreRead) {
    with_store([this](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("deep")));
        const int depth = 5000;
        sql(fmt::format("UPDATE realm SET auth_params = jsonb_set(auth_params, '{{unknown}}', '{}{}'::jsonb) "
                        "WHERE id = 'deep'",
                        std::string(depth, '['), std::string(depth, ']')));
        auto realm = co_await store.get_realm("deep");
        EXPECT_TRUE(realm.has_value());
    });
}

TEST_F(PostgresCredentialStore, TextsWithNulAndIdsOutsideTheLetterSetAreRefused) {
    with_store([](Database& store) -> asio::awaitable<void> { co_await testing::expect_refused_texts(store); });
}

TEST_F(PostgresCredentialStore, TotpStateLivesOnAdministratorsWithAnIdentity) {
    with_store([&](Database& store) -> asio::awaitable<void> {
        const std::string secret = take(co_await store.generate_totp_secret("r", "admin"));
        EXPECT_EQ(secret.size(), 32U);
        EXPECT_FALSE(take(co_await store.is_totp_enabled("r", "admin")).has_value());
        EXPECT_TRUE(take(co_await store.enable_totp("r", "admin", secret, "sentrel")));
        EXPECT_EQ(take(co_await store.is_totp_enabled("r", "admin")), std::optional<bool>(true));
        EXPECT_EQ(take(co_await store.get_totp_secret("r", "admin")), std::optional<std::string>(secret));
        EXPECT_TRUE(failure_text(co_await store.enable_totp("r", "admin", "not base32!", "sentrel"))
                        .starts_with("unexpected DB error: TOTP error: "));
        EXPECT_FALSE(take(co_await store.enable_totp("r", "stranger", secret, "sentrel")));
        EXPECT_FALSE(take(co_await store.get_totp_secret("r", "stranger")).has_value());
        take(co_await store.disable_totp("r", "admin"));
        EXPECT_EQ(take(co_await store.is_totp_enabled("r", "admin")), std::optional<bool>(false));
        EXPECT_FALSE(take(co_await store.get_totp_secret("r", "admin")).has_value());
    });
}

TEST_F(PostgresCredentialStore, AppTokensRenewOnlyWhileLiveAndRenewable) {
    const std::int64_t far = 4'000'000'000;
    const AppToken endless{digest('e'), "svc", testing::strings("p1"), 0, true, 60, 1};
    const AppToken expiring{digest('x'), "svc", {}, far, true, 60, 1};
    const AppToken expired{digest('o'), "svc", {}, 1, true, 60, 1};
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(endless));
        take(co_await store.issue_app_token(expiring));
        take(co_await store.issue_app_token(expired));
        EXPECT_EQ(take(co_await store.lookup_app_token(endless.token_hash)), std::optional<AppToken>(endless));
        EXPECT_FALSE(take(co_await store.lookup_app_token(expired.token_hash)).has_value());
        EXPECT_EQ(failure_text(co_await store.issue_app_token(endless)).substr(0, 16), "DB query error: ");
        take(co_await store.renew_app_token(endless.token_hash));
        take(co_await store.renew_app_token(expiring.token_hash));
        EXPECT_LT(take(co_await store.lookup_app_token(expiring.token_hash))->expiry, far);
        EXPECT_EQ(failure_text(co_await store.renew_app_token(expired.token_hash)),
                  "unexpected DB error: token not found, expired, or not renewable");
    });
    sql("UPDATE app_tokens SET policies = ''");
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.lookup_app_token(endless.token_hash))->policies.empty());
    });
}

TEST_F(PostgresCredentialStore, SecretIdsAreSpentOneUseAtATime) {
    const AppRole role{"role", "id-1", 0, 60, true, testing::strings("p")};
    const AppRole other{"other", "id-2", 0, 60, true, {}};
    const AppRole replaced{"role", "id-3", 5, 7, false, {}};
    const AppSecretId twice{"twice", digest('2'), "role", 0, 2};
    const AppSecretId always{"always", digest('u'), "role", 0, -1};
    const AppSecretId orphan{"orphan", digest('o'), "nobody", 0, 1};
    const auto two = digest('2');
    const auto unlimited = digest('u');
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(role));
        take(co_await store.create_approle(other));
        take(co_await store.create_secret_id(twice));
        take(co_await store.create_secret_id(always));
        EXPECT_EQ(take(co_await store.consume_secret_id("other", two)), std::nullopt);
        EXPECT_EQ(take(co_await store.consume_secret_id("role", two)), std::optional<std::string>("twice"));
        EXPECT_EQ(take(co_await store.consume_secret_id("role", two)), std::optional<std::string>("twice"));
        EXPECT_EQ(take(co_await store.consume_secret_id("role", two)), std::nullopt);
        for (int use = 0; use < 3; ++use) {
            EXPECT_EQ(take(co_await store.consume_secret_id("role", unlimited)), std::optional<std::string>("always"));
        }
        auto refused = co_await store.create_secret_id(orphan);
        EXPECT_EQ(refused.error().kind(), AuthDbError::Kind::Query);

        // Replacing a role keeps its secret ids; deleting it takes them along.
        take(co_await store.create_approle(replaced));
        EXPECT_EQ(take(co_await store.get_approle_by_role_id("id-3"))->token_ttl_secs, 7);
        EXPECT_EQ(take(co_await store.consume_secret_id("role", unlimited)), std::optional<std::string>("always"));
        take(co_await store.delete_approle("role"));
        EXPECT_EQ(take(co_await store.consume_secret_id("role", unlimited)), std::nullopt);
        EXPECT_EQ(take(co_await store.list_approle_names()), testing::strings("other"));
    });
    sql("UPDATE approle_roles SET token_policies = 'not json'");
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.get_approle_by_name("other"))->token_policies.empty());
    });
}

TEST_F(PostgresCredentialStore, KubernetesRolesKeepTheirListTexts) {
    const K8sRole role{"k", "https://keys.example/jwks", R"(["a"])", R"(["ns"])", 60, std::nullopt, "[]"};
    K8sRole with_issuer = role;
    with_issuer.expected_issuer = "issuer";
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("k")), std::optional<K8sRole>(role));
        take(co_await store.create_k8s_role(with_issuer));
        EXPECT_EQ(take(co_await store.get_k8s_role("k")), std::optional<K8sRole>(with_issuer));
        EXPECT_EQ(take(co_await store.list_k8s_role_names()), testing::strings("k"));
        take(co_await store.delete_k8s_role("k"));
        EXPECT_TRUE(take(co_await store.list_k8s_role_names()).empty());
    });
}

TEST_F(PostgresCredentialStore, AnUnreachableServerFailsWithTheDriverText) {
    auto unreachable = params();
    unreachable.connection_url = "postgres://sentrel:sentrel@127.0.0.1:1/sentrel";
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto text = failure_text(co_await server::stores::create_database(unreachable));
        EXPECT_TRUE(text.starts_with("DB initialization error: ")) << text;
        EXPECT_EQ(text.find("sentrel:sentrel"), std::string::npos) << text;
    });
}

}  // namespace
}  // namespace sentrel::database
