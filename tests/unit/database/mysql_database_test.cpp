// The MySQL credential store against a real server: schema and migrations, conflicts and
// refusals, stored forms that other code relies on, and the secret-id transaction.

#include <chrono>

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "database/passwords.hpp"
#include "unit/database/refused_texts.hpp"
#include "unit/drivers/mysql/mysql_fixture.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::take;

class MySqlSchema : public testing::MySqlTest {};
class MySqlCredentials : public testing::MySqlTest {};
class MySqlAdmins : public testing::MySqlTest {};
class MySqlMachineAuth : public testing::MySqlTest {};

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

Realm realm_named(std::string id) {
    Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = 600;
    realm.session_max_stale_age_seconds = 300;
    realm.certificate_max_age_seconds = 900;
    return realm;
}

UserPass credential(std::string realm, std::string username, std::string hash = "$argon2id$stub") {
    UserPass result;
    result.realm = std::move(realm);
    result.username = std::move(username);
    result.password_hash = std::move(hash);
    result.roles.push_back("reader");
    return result;
}

template <class T>
std::optional<AuthDbError::Kind> kind_of(const std::expected<T, AuthDbError>& result) {
    if (result) return std::nullopt;
    return result.error().kind();
}

Admin admin_named(std::string id) {
    Admin admin;
    admin.id = std::move(id);
    admin.userpass = admin.id;
    return admin;
}

TEST_F(MySqlSchema, FirstStartSeedsOnceAndASecondStartChangesNothing) {
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.get_realm("_")).has_value());
        EXPECT_TRUE(take(co_await store.get_admin("admin")).has_value());
    });
    sql("DELETE FROM userpass WHERE username = 'admin'");
    with_store([](Database& store) -> asio::awaitable<void> {
        // The realm table is not empty, so nothing is seeded again.
        EXPECT_FALSE(take(co_await store.get_userpass("_", "admin")).has_value());
        EXPECT_TRUE(take(co_await store.list_k8s_role_names()).empty());
    });
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), "8");
}

TEST_F(MySqlSchema, OlderTablesGainTheirMissingColumns) {
    sql("CREATE TABLE realm (id VARCHAR(255) PRIMARY KEY NOT NULL, auth_params JSON NOT NULL, "
        "cookie_max_age_seconds BIGINT UNSIGNED NOT NULL, max_stale_age_seconds BIGINT UNSIGNED NOT NULL)");
    sql("CREATE TABLE userpass (realm VARCHAR(255) NOT NULL, username VARCHAR(255) NOT NULL, password BLOB NOT NULL, "
        "change_password BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (realm, username))");
    sql("INSERT INTO realm VALUES ('old', '{}', 60, 30)");
    sql("INSERT INTO userpass VALUES ('old', 'bob', 'hash', 0)");
    with_store([](Database& store) -> asio::awaitable<void> {
        auto realm = take(co_await store.get_realm("old"));
        EXPECT_EQ(realm->certificate_max_age_seconds, 31536000);
        auto bob = take(co_await store.get_userpass("old", "bob"));
        EXPECT_TRUE(bob->roles.empty());
        EXPECT_FALSE(bob->extra_claims.has_value());
    });
    EXPECT_EQ(text("SELECT IS_NULLABLE FROM information_schema.columns WHERE table_schema = DATABASE() "
                   "AND table_name = 'userpass' AND column_name = 'roles'"),
              "NO");
}

TEST_F(MySqlSchema, WithoutSchemaCreationNothingIsCreated) {
    with_store(
        [](Database& store) -> asio::awaitable<void> {
            auto missing = co_await store.get_realm("_");
            EXPECT_TRUE(failure_text(missing).starts_with("DB query error: ")) << failure_text(missing);
        },
        false);
}

TEST_F(MySqlCredentials, ConflictsAndRefusalsCarryTheirKinds) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r1")));
        EXPECT_EQ(failure_text(co_await store.create_realm(realm_named("r1"))), "realm 'r1' already exists");
        take(co_await store.create_userpass(credential("r1", "alice")));
        EXPECT_EQ(failure_text(co_await store.create_userpass(credential("r1", "alice"))),
                  "credentials for 'alice' already exist in realm 'r1'");
        auto orphan = co_await store.create_userpass(credential("nowhere", "alice"));
        EXPECT_EQ(kind_of(orphan), AuthDbError::Kind::Query);
        auto bad_id = co_await store.create_realm(realm_named("no spaces"));
        EXPECT_EQ(kind_of(bad_id), AuthDbError::Kind::Query);
    });
}

TEST_F(MySqlCredentials, TextsWithNulAndIdsOutsideTheLetterSetAreRefused) {
    with_store([](Database& store) -> asio::awaitable<void> { co_await testing::expect_refused_texts(store); });
}

// The check holds for rows that reach the table past the store's binding too; `$` alone would
// match before the final line feed.
TEST_F(MySqlCredentials, TheIdCheckSeesEveryByte) {
    with_store([](Database&) -> asio::awaitable<void> { co_return; });
    const auto insert = [&](std::string_view id) {
        sql(fmt::format("INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds) "
                        "VALUES ({}, '{{}}', 1, 1)",
                        id));
    };
    EXPECT_NO_THROW(insert("CONCAT('a', 'b')"));
    EXPECT_THROW(insert("CONCAT('ab', CHAR(10))"), std::runtime_error);
    EXPECT_THROW(insert("CONCAT('a', CHAR(0), 'b')"), std::runtime_error);
}

TEST_F(MySqlCredentials, RealmAndCredentialRoundTripAndCascade) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r1")));
        auto stored = realm_named("r1");
        EXPECT_EQ(take(co_await store.get_realm("r1")), stored);
        auto with_claims = credential("r1", "alice", "$argon2id$v=19$alice");
        with_claims.extra_claims.emplace();
        (*with_claims.extra_claims)["team"] = "blue";
        with_claims.change_password = true;
        take(co_await store.create_userpass(with_claims));
        auto read = take(co_await store.get_userpass("r1", "alice"));
        EXPECT_EQ(read->password_hash, "");
        EXPECT_EQ(read->roles, with_claims.roles);
        EXPECT_EQ(read->extra_claims, with_claims.extra_claims);
        EXPECT_TRUE(read->change_password);
        auto listed = take(co_await store.list_userpass_by_realm("r1"));
        EXPECT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.empty() ? "" : listed[0].password_hash, "$argon2id$v=19$alice");
        take(co_await store.update_userpass_metadata("r1", "alice", false, {}));
        EXPECT_FALSE(take(co_await store.get_userpass("r1", "alice"))->change_password);
        take(co_await store.delete_realm("r1"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r1")).empty());
    });
}

TEST_F(MySqlCredentials, UnreadableRolesFailReadsButNotValidation) {
    const std::vector<std::tuple<std::string, std::string, std::string>> refused{
        {"r1", "alice", "wrong"}, {"r1", "nobody", "correct horse"}, {"r9", "alice", "correct horse"}};
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r1")));
        const std::string hash = take(co_await hash_password_with_argon2("correct horse"));
        take(co_await store.create_userpass(credential("r1", "alice", hash)));
    });
    sql("UPDATE userpass SET roles = 'not json' WHERE username = 'alice'");
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(failure_text(co_await store.get_userpass("r1", "alice"))
                        .starts_with("unexpected DB error: failed to deserialize roles for user 'alice': "));
        EXPECT_FALSE(co_await store.list_all_userpass());
        EXPECT_FALSE(take(co_await store.validate_userpass("r1", "alice", "correct horse")));
        for (const auto& [realm, user, password] : refused) {
            EXPECT_EQ(failure_text(co_await store.validate_userpass(realm, user, password)), "Invalid credentials");
        }
    });
}

TEST_F(MySqlAdmins, CreateConflictsAndRefusedLinks) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r1")));
        auto admin = admin_named("ops");
        admin.realms.push_back("r1");
        admin.realms.push_back("missing");
        auto created = co_await store.create_admin(admin);
        EXPECT_EQ(kind_of(created), AuthDbError::Kind::Query);
        EXPECT_FALSE(take(co_await store.get_admin("ops"))) << "a refused link undoes the whole creation";
        take(co_await store.create_admin(admin_named("ops")));
        EXPECT_EQ(failure_text(co_await store.create_admin(admin_named("ops"))), "admin 'ops' already exists");
        admin.realms.clear();
        take(co_await store.update_admin(admin));
        EXPECT_TRUE(take(co_await store.get_admin("ops"))->realms.empty());
    });
}

TEST_F(MySqlAdmins, ARefusedRealmLinkLeavesTheAdministratorAsItWas) {
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r1")));
        take(co_await store.create_realm(realm_named("r2")));
        auto admin = admin_named("ops");
        admin.realms.push_back("r1");
        take(co_await store.create_admin(admin));

        auto changed = admin_named("ops");
        changed.jwt = "ops-subject";
        changed.realms.push_back("r2");
        changed.realms.push_back("missing");
        EXPECT_EQ(kind_of(co_await store.update_admin(changed)), AuthDbError::Kind::Query);
        EXPECT_EQ(take(co_await store.get_admin("ops")), admin);
    });
}

TEST_F(MySqlAdmins, OptionalFieldsRoundTripAndBadCredentialsFail) {
    with_store([](Database& store) -> asio::awaitable<void> {
        auto admin = admin_named("dc");
        admin.digital_credentials.emplace();
        (*admin.digital_credentials)["wallet"] = "w-1";
        take(co_await store.create_admin(admin));
        auto read = take(co_await store.get_admin("dc"));
        EXPECT_EQ(read->digital_credentials, admin.digital_credentials);
        EXPECT_FALSE(read->totp_enabled.has_value());
        EXPECT_FALSE(take(co_await store.is_totp_enabled("_", "dc")).has_value());
        EXPECT_EQ(take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, "dc")).size(), 1u);
    });
    sql("UPDATE admin SET digital_credentials = '[\"a\"]' WHERE id = 'dc'");
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(failure_text(co_await store.get_admin("dc"))
                        .starts_with("unexpected DB error: Failed to deserialize digital_credentials: "));
        EXPECT_FALSE(co_await store.list_admins());
    });
}

TEST_F(MySqlAdmins, TotpStateOnlyForAdminsWithAnIdentity) {
    const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_admin(admin_named("alice")));
        Admin anonymous;
        anonymous.id = "anonymous";
        take(co_await store.create_admin(anonymous));
        EXPECT_TRUE(take(co_await store.enable_totp("r1", "alice", secret, "Issuer")));
        // Enrolling again with the same secret changes no value but still finds the record.
        EXPECT_TRUE(take(co_await store.enable_totp("r1", "alice", secret, "Issuer")));
        EXPECT_FALSE(take(co_await store.enable_totp("r1", "anonymous", secret, "Issuer")));
        EXPECT_FALSE(take(co_await store.enable_totp("r1", "stranger", secret, "Issuer")));
        EXPECT_EQ(take(co_await store.get_totp_secret("r1", "alice")), secret);
        EXPECT_EQ(take(co_await store.is_totp_enabled("r1", "alice")), true);
        EXPECT_FALSE(take(co_await store.get_totp_secret("r1", "anonymous")).has_value());
        EXPECT_FALSE(take(co_await store.is_totp_enabled("r1", "stranger")).has_value());
        EXPECT_TRUE(failure_text(co_await store.enable_totp("r1", "alice", "not base32!", "Issuer"))
                        .starts_with("unexpected DB error: TOTP error: "));
        take(co_await store.disable_totp("r1", "alice"));
        EXPECT_FALSE(take(co_await store.get_totp_secret("r1", "alice")).has_value());
        EXPECT_EQ(take(co_await store.is_totp_enabled("r1", "alice")), false);
    });
    EXPECT_EQ(text("SELECT totp_auth_url FROM admin WHERE id = 'alice'"), "NULL");
}

TEST_F(MySqlMachineAuth, AppTokenLifetimeAndRenewal) {
    const std::int64_t t = now();
    const std::vector<std::string> not_renewable{"fixed", "ended", "unknown"};
    with_store([&](Database& store) -> asio::awaitable<void> {
        const auto make = [](std::string_view text, std::int64_t expiry, bool renewable) {
            AppToken token;
            token.token_hash = digest(text);
            token.entity = "ci";
            token.policies.push_back("deploy");
            token.expiry = expiry;
            token.renewable = renewable;
            token.lease_duration_secs = 60;
            token.created_at = 1;
            return token;
        };
        const auto endless = make("endless", 0, true);
        take(co_await store.issue_app_token(endless));
        take(co_await store.issue_app_token(make("fixed", 0, false)));
        take(co_await store.issue_app_token(make("ending", t + 1000, true)));
        take(co_await store.issue_app_token(make("ended", t, true)));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless"))), endless);
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("ended"))).has_value());
        EXPECT_EQ(kind_of(co_await store.issue_app_token(endless)), AuthDbError::Kind::Query);
        take(co_await store.renew_app_token(digest("endless")));
        take(co_await store.renew_app_token(digest("ending")));
        // A second renewal in the same second writes the same expiry and still matches the row.
        take(co_await store.renew_app_token(digest("ending")));
        EXPECT_LE(take(co_await store.lookup_app_token(digest("ending")))->expiry, now() + 60);
        for (const auto& gone : not_renewable) {
            EXPECT_EQ(failure_text(co_await store.renew_app_token(digest(gone))),
                      "unexpected DB error: token not found, expired, or not renewable");
        }
    });
    sql("UPDATE app_tokens SET renewable = 2, policies = 'nope'");
    with_store([](Database& store) -> asio::awaitable<void> {
        auto token = take(co_await store.lookup_app_token(digest("fixed")));
        EXPECT_TRUE(token->renewable);
        EXPECT_TRUE(token->policies.empty());
    });
}

TEST_F(MySqlMachineAuth, SecretIdsAreSpentOneUseAtATime) {
    with_store([](Database& store) -> asio::awaitable<void> {
        AppRole role;
        role.name = "deployer";
        role.role_id = "role-1";
        role.token_ttl_secs = 60;
        take(co_await store.create_approle(role));
        AppRole other = role;
        other.name = "other";
        other.role_id = "role-2";
        take(co_await store.create_approle(other));
        const auto secret = [](std::string accessor, std::int64_t uses) {
            AppSecretId id;
            id.accessor = accessor;
            id.secret_id_hash = digest(accessor);
            id.role_name = "deployer";
            id.num_uses_remaining = uses;
            return id;
        };
        take(co_await store.create_secret_id(secret("twice", 2)));
        take(co_await store.create_secret_id(secret("always", -1)));
        EXPECT_EQ(take(co_await store.consume_secret_id("other", digest("twice"))), std::nullopt);
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("twice"))), "twice");
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("twice"))), "twice");
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("twice"))), std::nullopt);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("always"))), "always");
        }
        take(co_await store.destroy_secret_id("other", "always"));
        // Replacing the role keeps its secret ids; deleting it takes them along.
        role.token_ttl_secs = 120;
        role.bind_secret_id = false;
        take(co_await store.create_approle(role));
        EXPECT_EQ(take(co_await store.get_approle_by_role_id("role-1")), role);
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("always"))), "always");
        take(co_await store.delete_approle("deployer"));
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("always"))), std::nullopt);
        EXPECT_EQ(take(co_await store.list_approle_names()), std::vector<std::string>(1, "other"));
    });
    sql("UPDATE approle_roles SET token_policies = 'nope'");
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.get_approle_by_name("other"))->token_policies.empty());
    });
}

TEST_F(MySqlMachineAuth, KubernetesRolesKeepTheirTexts) {
    with_store([](Database& store) -> asio::awaitable<void> {
        K8sRole role;
        role.name = "b";
        role.jwks_url = "https://k8s.example/jwks";
        role.bound_sa_names = R"(["app"])";
        role.bound_sa_namespaces = R"(["prod", "dev"])";
        role.token_ttl_secs = 300;
        role.bound_audiences = "[]";
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("b")), role);
        role.name = "a";
        role.expected_issuer = "issuer";
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("a")), role);
        const auto names = take(co_await store.list_k8s_role_names());
        EXPECT_EQ(names.size(), 2u);
        EXPECT_EQ(names.empty() ? "" : names.front(), "a");
        take(co_await store.delete_k8s_role("b"));
        EXPECT_FALSE(take(co_await store.get_k8s_role("b")).has_value());
    });
}

TEST(MySqlFactory, UnreachableServerAndBadUrlsFailWithTheToolkitText) {
    const std::vector<std::string> urls{"mysql://user:secret@127.0.0.1:1/db", "mysql://host/db?ssl=true",
                                        "postgres://host/db"};
    for (const auto& url : urls) {
        config::DatabaseParams params;
        params.backend = config::DatabaseBackend::MySQL;
        params.connection_url = url;
        params.connect_timeout_secs = 2;
        testing::run_coroutine([&]() -> asio::awaitable<void> {
            auto store = co_await server::stores::create_database(params);
            EXPECT_EQ(kind_of(store), AuthDbError::Kind::Init);
            EXPECT_EQ(failure_text(store).find("secret"), std::string::npos) << failure_text(store);
        });
    }
}

TEST(MySqlUrl, PartsArePercentDecoded) {
    auto options = take(drivers::parse_mysql_url("mysql://us%40er:p%3Ass@db.example:3307/creds"));
    EXPECT_EQ(options.user, "us@er");
    EXPECT_EQ(options.password, "p:ss");
    EXPECT_EQ(options.host, "db.example");
    EXPECT_EQ(options.port, 3307u);
    EXPECT_EQ(options.database, "creds");
}

TEST(MySqlUrl, PortsOutsideTheTcpRangeAreRefused) {
    EXPECT_EQ(take(drivers::parse_mysql_url("mysql://h:65535/d")).port, 65535u);
    for (const char* url : {"mysql://h:0/d", "mysql://h:65536/d", "mysql://h:99999/d"}) {
        EXPECT_EQ(failure_text(drivers::parse_mysql_url(url)), "invalid MySQL URL: the port must be a number from 1 to 65535")
            << url;
    }
}

}  // namespace
}  // namespace sentrel::database
