// Start-up of the SQLite credential store: schema, first-start seeding, migrations, factory.

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using config::DatabaseBackend;
using testing::failure_text;
using testing::run_coroutine;
using testing::take;

TEST(SqliteSchema, FirstStartSeedsTheAdministrationRealm) {
    testing::SqliteStoreFile file;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file.open());
        EXPECT_TRUE(take(co_await store->validate_userpass("_", "admin", testing::initial_password)));
    });
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 9);
    EXPECT_EQ(file.text("SELECT id || '|' || auth_params || '|' || cookie_max_age_seconds || '|' || "
                        "max_stale_age_seconds || '|' || certificate_max_age_seconds FROM realm"),
              R"(_|{"jwt_params":null,"username_password_params":{"allow_expired_passwords":true}}|3600|3600|31536000)");
    EXPECT_EQ(file.text("SELECT realm || '|' || username || '|' || change_password || '|' || roles || '|' || "
                        "IFNULL(extra_claims, 'NULL') FROM userpass"),
              "_|admin|1|[]|NULL");
    EXPECT_EQ(file.text("SELECT substr(password, 1, 31) FROM userpass"), "$argon2id$v=19$m=65536,t=3,p=4$");
    EXPECT_EQ(file.text("SELECT id || '|' || userpass FROM admin"), "admin|admin");
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM admin WHERE jwt IS NULL AND fido2 IS NULL AND digital_credentials "
                         "IS NULL AND certificate IS NULL AND totp_enabled IS NULL AND totp_secret IS NULL AND "
                         "totp_auth_url IS NULL"),
              1);
    EXPECT_EQ(file.text("SELECT admin_id || '|' || realm_id FROM admin_realms"), "admin|_");
}

TEST(SqliteSchema, FirstStartWithoutAUsableInitialPasswordLeavesTheStoreEmpty) {
    testing::SqliteStoreFile file;
    ::unsetenv(testing::initial_password_variable);
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = co_await file.open();
        EXPECT_EQ(failure_text(store),
                  "DB initialization error: failed to set the app admin initial password: environment variable "
                  "SENTREL_INITIAL_ADMIN_PASSWORD is not set");
    });
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM realm"), 0);
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM userpass"), 0);

    // One under the password floor (8 code points; these 7 take 9 bytes) writes nothing either.
    ::setenv(testing::initial_password_variable, "l\u00e4t\u00e9r 7", 1);
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = co_await file.open();
        EXPECT_EQ(failure_text(store),
                  "DB initialization error: failed to set the app admin initial password: environment variable "
                  "SENTREL_INITIAL_ADMIN_PASSWORD must hold at least 8 characters");
    });
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM realm"), 0);
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM userpass"), 0);

    ::setenv(testing::initial_password_variable, "l\u00e4t\u00e9r 8!", 1);
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file.open());
        EXPECT_TRUE(take(co_await store->validate_userpass("_", "admin", "l\u00e4t\u00e9r 8!")));
    });
}

TEST(SqliteSchema, LaterStartsSeedNothingAndNeedNoPassword) {
    testing::SqliteStoreFile file;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file.open());
        auto credential = take(co_await store->list_userpass_by_realm("_")).at(0);
        credential.password_hash = "changed";
        take(co_await store->update_userpass(credential));
    });
    ::unsetenv(testing::initial_password_variable);
    run_coroutine([&]() -> asio::awaitable<void> { take(co_await file.open()); });
    EXPECT_EQ(file.text("SELECT password FROM userpass"), "changed");
}

// Deleting every realm keeps the administrator rows: the next start re-creates the realm and the
// credential, meets the administrator and goes on.
TEST(SqliteSchema, ReseedingAfterAllRealmsWereDeleted) {
    testing::SqliteStoreFile file;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file.open());
        // The store keeps its last super administrator: the realm goes behind its back.
        EXPECT_EQ(failure_text(co_await store->delete_realm("_")), "the last super administrator cannot be removed");
    });
    ASSERT_TRUE(file.connect()->execute("PRAGMA foreign_keys = ON; DELETE FROM realm WHERE id = '_'"));
    // The administrator record that is still there counts as seeded, as one that another instance
    // starting at the same time had just written would.
    run_coroutine([&]() -> asio::awaitable<void> { take(co_await file.open()); });
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM userpass WHERE realm = '_' AND username = 'admin'"), 1);
    run_coroutine([&]() -> asio::awaitable<void> { take(co_await file.open()); });
}

TEST(SqliteSchema, OlderSchemaGainsItsMissingColumns) {
    testing::SqliteStoreFile file;
    auto old = file.connect();
    ASSERT_TRUE(old->execute(
        "CREATE TABLE realm (id TEXT PRIMARY KEY, auth_params TEXT NOT NULL, cookie_max_age_seconds INTEGER NOT "
        "NULL, max_stale_age_seconds INTEGER NOT NULL);"
        "CREATE TABLE userpass (realm TEXT NOT NULL, username TEXT NOT NULL, password BLOB NOT NULL, "
        "change_password INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (realm, username));"
        "CREATE TABLE k8s_roles (name TEXT NOT NULL PRIMARY KEY, jwks_url TEXT NOT NULL, bound_sa_names TEXT NOT "
        "NULL DEFAULT '[\"*\"]', bound_sa_namespaces TEXT NOT NULL DEFAULT '[\"*\"]', token_ttl_secs INTEGER NOT "
        "NULL DEFAULT 3600);"
        "INSERT INTO realm VALUES ('old', '{\"jwt_params\":null,\"username_password_params\":null}', 60, 30);"
        "INSERT INTO userpass VALUES ('old', 'alice', X'00', 0);"
        "INSERT INTO k8s_roles (name, jwks_url) VALUES ('ci', 'https://k8s.example/jwks');"));
    old.reset();
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file.open());
        // A realm exists, so nothing is seeded even though "_" is missing.
        EXPECT_FALSE(take(co_await store->get_realm("_")).has_value());
        EXPECT_EQ(take(co_await store->get_realm("old"))->certificate_max_age_seconds, 31536000);
        const auto alice = take(co_await store->get_userpass("old", "alice"));
        EXPECT_TRUE(alice->roles.empty());
        EXPECT_FALSE(alice->extra_claims.has_value());
        const auto role = take(co_await store->get_k8s_role("ci"));
        EXPECT_EQ(role->bound_audiences, "[]");
        EXPECT_FALSE(role->expected_issuer.has_value());
        // A second init on the complete schema changes nothing.
        take(co_await store->init());
    });
}

TEST(SqliteSchema, RealmIdsAreCheckedByTheTable) {
    testing::SqliteStoreFile file;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await file.open());
        for (const std::string id : {"my-realm_2", "A"}) {
            Realm realm;
            realm.id = id;
            EXPECT_EQ(failure_text(co_await store->create_realm(realm)), "(no error)") << id;
        }
        for (const std::string id : {"", "a b", "a/b", "caf\xc3\xa9"}) {
            Realm realm;
            realm.id = id;
            auto created = co_await store->create_realm(realm);
            EXPECT_EQ(created ? AuthDbError::Kind::Conflict : created.error().kind(), AuthDbError::Kind::Query) << id;
        }
    });
}

TEST(SqliteSchema, WithoutSchemaCreationAStoreWithoutOneIsRefusedAndNothingIsCreated) {
    testing::SqliteStoreFile file;
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto store = co_await file.open(false);
        EXPECT_TRUE(failure_text(store).starts_with(
            "DB initialization error: the credential store has schema version 0, older than this server's "))
            << failure_text(store);
    });
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST(DatabaseFactory, RefusesBackendsItCannotOpen) {
    struct Case {
        DatabaseBackend backend;
        std::string url;
        std::string error_prefix;
    };
    // Nothing listens on port 1: the drivers' own texts follow the prefix.
    const Case cases[] = {
        {DatabaseBackend::Redis, "redis://localhost", "DB initialization error: Redis database backend is not supported"},
        {DatabaseBackend::PostgreSQL, "postgres://sentrel@127.0.0.1:1/auth", "DB initialization error: connection to server"},
        {DatabaseBackend::MySQL, "mysql://sentrel@127.0.0.1:1/auth", "DB initialization error: Can't connect"},
    };
    for (const auto& c : cases) {
        config::DatabaseParams params;
        params.backend = c.backend;
        params.connection_url = c.url;
        params.connect_timeout_secs = 5;
        run_coroutine([&]() -> asio::awaitable<void> {
            const std::string text = failure_text(co_await server::stores::create_database(testing::pools().cpu, params));
            EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
        });
    }
}

TEST(DatabaseFactory, UnopenableSqliteFileIsAnInitError) {
    config::DatabaseParams params;
    params.connection_url = "sqlite:///nonexistent-dir/sub/credentials.db";
    params.connect_timeout_secs = 2;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto store = co_await server::stores::create_database(testing::pools().cpu, params);
        EXPECT_EQ(store ? AuthDbError::Kind::Unexpected : store.error().kind(), AuthDbError::Kind::Init);
    });
}

TEST(AuthDbErrorConversion, ConflictKeepsItsMessageOthersBecomeDbErrors) {
    EXPECT_EQ(to_auth_error(AuthDbError::Conflict("realm 'r' already exists")).message(),
              "Conflict: realm 'r' already exists");
    EXPECT_EQ(to_auth_error(AuthDbError::InvalidCredentials()).message(), "DB Error: Invalid credentials");
    EXPECT_EQ(to_auth_error(AuthDbError::Query("disk I/O error")).message(), "DB Error: DB query error: disk I/O error");
}

}  // namespace
}  // namespace sentrel::database
