// On MySQL and MariaDB identifiers compare byte for byte: letter case and trailing spaces never
// reach another realm, user or administrator, in new schemas and in schemas an older server made.

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "session/impls/mysql_session_store.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::take;

// Near misses of realm "r9", user "bob" and the super administrator "admin".
constexpr std::array<std::string_view, 2> realm_misses{"R9", "r9 "};
// Each entry differs from "bob" in letter case or by one trailing space, the two differences that
// a case-insensitive, padding collation ignores.
constexpr std::array<std::string_view, 3> user_misses{"BOB", "bob ", "Bob"};
constexpr std::array<std::string_view, 3> admin_misses{"ADMIN", "admin ", "Admin"};

// Expects realm "r9", user "bob" and administrator "admin" to exist already. Each lookup bends one
// name and keeps the others exact, so a hit can come only from a loose comparison of that name.
asio::awaitable<void> expect_no_near_miss_reaches(database::Database& database) {
    for (const auto realm : realm_misses) {
        EXPECT_FALSE(take(co_await database.get_realm(realm)).has_value()) << realm;
        EXPECT_FALSE(take(co_await database.get_userpass(realm, "bob")).has_value()) << realm;
        EXPECT_TRUE(take(co_await database.list_userpass_by_realm(realm)).empty()) << realm;
    }
    for (const auto user : user_misses) {
        EXPECT_FALSE(take(co_await database.get_userpass("r9", user)).has_value()) << user;
    }
    for (const auto admin : admin_misses) {
        EXPECT_FALSE(take(co_await database.get_admin(admin)).has_value()) << admin;
        EXPECT_TRUE(take(co_await database.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, admin)).empty())
            << admin;
        EXPECT_FALSE(co_await database.validate_userpass("_", admin, testing::initial_password)) << admin;
    }
    // The exact names must still be found. Without this, the empty results above would also pass
    // on a store that holds nothing.
    EXPECT_TRUE(take(co_await database.get_userpass("r9", "bob")).has_value());
    EXPECT_TRUE(take(co_await database.get_admin("admin")).has_value());
}

Realm realm_named(std::string id) {
    Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 600;
    return realm;
}

UserPass user(std::string realm, std::string name) {
    UserPass credential;
    credential.realm = std::move(realm);
    credential.username = std::move(name);
    // No test here checks this user's password, so the text need not be a valid hash.
    credential.password_hash = "not a hash";
    return credential;
}

class MySqlIdentifiers : public testing::MySqlTest {
protected:
    // Identifier columns of the credential and session tables not in the binary NO PAD collation.
    std::string identifier_columns_off_collation() const {
        // Returns the count as text. A column that holds no characters has a NULL collation, and
        // NULL <> '...' is not true, so such columns are left out. The names are matched in all
        // tables of the current schema.
        return text(
            "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
            "COLLATION_NAME <> 'utf8mb4_nopad_bin' AND (COLUMN_NAME IN ('id', 'realm', 'username', 'userpass', "
            "'jwt', 'fido2', 'certificate', 'admin_id', 'realm_id', 'name', 'role_id', 'role_name'))");
    }

    std::string foreign_keys() const {
        return text(
            "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE()");
    }
};

TEST_F(MySqlIdentifiers, NearMissesReachNothingInANewSchema) {
    with_store([](database::Database& database) -> asio::awaitable<void> {
        take(co_await database.create_realm(realm_named("r9")));
        take(co_await database.create_userpass(user("r9", "bob")));
        co_await expect_no_near_miss_reaches(database);
        // No user can be planted in r9 under another spelling of its id.
        EXPECT_FALSE((co_await database.create_userpass(user("R9", "mallory"))).has_value());
        // Names that differ only in case or trailing spaces are different users.
        take(co_await database.create_userpass(user("r9", "bob ")));
        // The two are "bob" and "bob ", stored as separate rows.
        EXPECT_EQ(take(co_await database.list_userpass_by_realm("r9")).size(), 2u);
    });
    EXPECT_EQ(identifier_columns_off_collation(), "0");
}

TEST_F(MySqlIdentifiers, SessionsOfANearMissRealmOrUserAreNotListed) {
    using Client = sentrel_client::models::AuthenticatedClientScheme;
    const Client bob{"bob", AuthScheme::UsernamePassword};
    const std::vector<Client> near_user{{"BOB", AuthScheme::UsernamePassword}, {"bob ", AuthScheme::UsernamePassword}};
    const std::vector<Client> exact(1, bob);
    const Realm r9 = realm_named("r9");
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
        take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
        // The clock stands still at 1000, and realm_named allows 600 idle seconds and 3600 in all.
        // The session therefore stays live throughout, and an empty listing means that an
        // identifier did not match.
        session::MySqlSessionStore store(std::move(pool), [] { return std::int64_t{1000}; });
        take(co_await store.upsert_session(std::string(64, 'a'), r9, bob, "cookie"));
        EXPECT_TRUE(take(co_await store.get_sessions_for_clients("r9", near_user)).empty());
        for (const auto realm : realm_misses) {
            EXPECT_TRUE(take(co_await store.get_sessions_for_clients(realm, exact)).empty()) << realm;
        }
        // Deleting for the misspelt realm must leave the session of r9 in place, which the exact
        // listing after it shows.
        take(co_await store.delete_sessions_for_realm("R9", std::nullopt));
        EXPECT_EQ(take(co_await store.get_sessions_for_clients("r9", exact)).size(), 1u);
    });
}

// The tables as an older server made them: the server's default collation (case-insensitive
// and padding here), without the later columns.
constexpr std::array<std::string_view, 8> older_schema{
    "CREATE TABLE realm (id VARCHAR(255) PRIMARY KEY NOT NULL, auth_params JSON NOT NULL, "
    "cookie_max_age_seconds BIGINT UNSIGNED NOT NULL, max_stale_age_seconds BIGINT UNSIGNED NOT NULL, "
    "CHECK (id REGEXP '^[a-zA-Z0-9_-]+$'))",
    "CREATE TABLE userpass (realm VARCHAR(255) NOT NULL, username VARCHAR(255) NOT NULL, password BLOB NOT NULL, "
    "change_password BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (realm, username), "
    "FOREIGN KEY (realm) REFERENCES realm(id) ON DELETE CASCADE)",
    "CREATE TABLE admin (id VARCHAR(255) PRIMARY KEY, userpass VARCHAR(255), jwt TEXT, fido2 TEXT, "
    "digital_credentials JSON, certificate TEXT, totp_enabled BOOLEAN DEFAULT FALSE, totp_secret VARCHAR(4096), "
    "totp_auth_url TEXT)",
    "CREATE TABLE admin_realms (admin_id VARCHAR(255) NOT NULL, realm_id VARCHAR(255) NOT NULL, "
    "PRIMARY KEY (admin_id, realm_id), FOREIGN KEY (admin_id) REFERENCES admin(id) ON DELETE CASCADE, "
    "FOREIGN KEY (realm_id) REFERENCES realm(id) ON DELETE CASCADE)",
    "CREATE TABLE approle_roles (name VARCHAR(255) NOT NULL PRIMARY KEY, role_id VARCHAR(255) NOT NULL UNIQUE, "
    "secret_id_ttl_secs BIGINT NOT NULL DEFAULT 0, token_ttl_secs BIGINT NOT NULL DEFAULT 3600, "
    "bind_secret_id TINYINT(1) NOT NULL DEFAULT 1, token_policies TEXT NOT NULL)",
    "CREATE TABLE app_secret_ids (accessor VARCHAR(36) NOT NULL PRIMARY KEY, secret_id_hash BLOB NOT NULL, "
    "role_name VARCHAR(255) NOT NULL, expiry BIGINT NOT NULL DEFAULT 0, num_uses_remaining BIGINT NOT NULL DEFAULT -1, "
    "FOREIGN KEY (role_name) REFERENCES approle_roles(name) ON DELETE CASCADE)",
    "CREATE TABLE k8s_roles (name VARCHAR(255) NOT NULL PRIMARY KEY, jwks_url TEXT NOT NULL, "
    "bound_sa_names TEXT NOT NULL, bound_sa_namespaces TEXT NOT NULL, token_ttl_secs BIGINT NOT NULL DEFAULT 3600)",
    "CREATE TABLE session (session_id VARCHAR(64) PRIMARY KEY, realm_id VARCHAR(255) NOT NULL, "
    "username VARCHAR(255) NOT NULL, auth_scheme VARCHAR(50) NOT NULL, cookie_string TEXT NOT NULL, "
    "stale_at BIGINT NOT NULL, max_stale_age_seconds BIGINT NOT NULL, max_age_seconds BIGINT NOT NULL, "
    "created_at BIGINT NOT NULL)",
};

TEST_F(MySqlIdentifiers, AnOlderSchemaIsConvertedAtInitKeepingRowsAndCascades) {
    // The statements run in array order, since realm, admin and approle_roles must exist before
    // the tables whose foreign keys refer to them.
    for (const auto statement : older_schema) sql(statement);
    // If the server had created the tables in the binary collation already, nothing would need
    // converting and the rest of the test would prove nothing.
    ASSERT_NE(identifier_columns_off_collation(), "0") << "the server's default collation must differ";
    // The rows the older server could hold, a user planted under another spelling of r9 included.
    sql("INSERT INTO realm VALUES ('r9', '{}', 3600, 600)");
    // The foreign key accepts 'R9' because the old collation treats it as equal to 'r9'. After the
    // conversion the two differ, which leaves mallory without a parent realm.
    sql("INSERT INTO userpass (realm, username, password) VALUES ('r9', 'bob', 'x'), ('R9', 'mallory', 'x')");
    sql("INSERT INTO admin (id, userpass) VALUES ('admin', 'admin')");
    sql("INSERT INTO admin_realms VALUES ('admin', 'r9')");
    sql("INSERT INTO session VALUES ('s', 'r9', 'bob', 'UsernamePassword', 'c', 2000, 600, 3600, 1000)");

    // The first pass converts the tables. The second opens a schema that is converted already and
    // must leave it as it is, so the checks after the loop cover repeated starts too.
    for (int start = 0; start < 2; ++start) {
        with_store([](database::Database& database) -> asio::awaitable<void> {
            for (const auto realm : realm_misses) {
                EXPECT_FALSE(take(co_await database.get_userpass(realm, "bob")).has_value()) << realm;
            }
            EXPECT_TRUE(take(co_await database.get_userpass("r9", "bob")).has_value());
            EXPECT_FALSE(take(co_await database.get_admin("ADMIN")).has_value());
            EXPECT_TRUE(take(co_await database.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, "admin "))
                            .empty());
            auto admin = take(co_await database.get_admin("admin"));
            EXPECT_TRUE(admin.has_value());
            // EXPECT_TRUE does not stop the coroutine, so the record is tested again before it is
            // read.
            if (admin) {
                EXPECT_EQ(admin->realms, std::vector<std::string>(1, "r9"));
            }
            co_return;
        });
        // The session table has its own opener, apart from the credential tables that with_store
        // brings up, so its conversion needs this separate call.
        testing::run_coroutine([&]() -> asio::awaitable<void> {
            auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
            take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
        });
    }
    EXPECT_EQ(identifier_columns_off_collation(), "0");
    // The older k8s_roles lacks both columns, so a count of 2 shows that opening the store added
    // them.
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME = 'k8s_roles' AND COLUMN_NAME IN ('expected_issuer', 'bound_audiences')"),
              "2");
    // One comes from userpass, two from admin_realms and one from app_secret_ids. A lower count
    // would mean that a key dropped for the conversion was not restored, a higher one that a start
    // added a key twice.
    EXPECT_EQ(foreign_keys(), "4");
    EXPECT_EQ(text("SELECT COUNT(*) FROM userpass"), "2") << "no row is lost";
    // The cascade takes the rows whose realm equals 'r9' byte for byte: bob and the
    // administrator's link. The row of mallory names 'R9' and stays, so the restored key compares
    // in the new collation.
    sql("DELETE FROM realm WHERE id = 'r9'");
    EXPECT_EQ(text("SELECT GROUP_CONCAT(username) FROM userpass"), "mallory") << "the cascade is back";
    EXPECT_EQ(text("SELECT COUNT(*) FROM admin_realms"), "0");
}

TEST_F(MySqlIdentifiers, AConversionStoppedAfterDroppingTheForeignKeysIsMended) {
    // This first start has an empty body and just creates the current schema, from which the test
    // then removes a part.
    with_store([](database::Database&) -> asio::awaitable<void> { co_return; });
    // The name is read from the catalog, so the test does not depend on how the constraint is
    // called. It expects a single foreign key on userpass.
    const std::string name =
        text("SELECT CONSTRAINT_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
             "DATABASE() AND TABLE_NAME = 'userpass'");
    sql("ALTER TABLE userpass DROP FOREIGN KEY `" + name + "`");
    // Stopped there, the upgrade had not yet written its last version.
    sql("UPDATE sentrel_schema SET version = version - 1 WHERE store = 'credential'");
    // With the recorded version one lower, this start has to run the last upgrade step again, now
    // on tables that are converted but lack a key. The step must therefore restore a missing key
    // even if it did not drop it itself.
    with_store([](database::Database&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(foreign_keys(), "4");
}

}  // namespace
}  // namespace sentrel
