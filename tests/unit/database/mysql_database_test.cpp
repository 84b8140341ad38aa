// The MySQL credential store's own rules against a real server: schema and migrations, the realm
// id check, its column types, the factory's failures and the URL. What every SQL store shares is
// in the contract suite (tests/contract/stores).

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "sql/schema_lock.hpp"
#include "support/at_once.hpp"
#include "support/process_pools_environment.hpp"
#include "unit/drivers/mysql/mysql_fixture.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::take;

class MySqlSchema : public testing::MySqlTest {};
class MySqlCredentials : public testing::MySqlTest {};
class MySqlMachineAuth : public testing::MySqlTest {};
class MySqlLocks : public testing::MySqlTest {};

std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

template <class T>
std::optional<AuthDbError::Kind> kind_of(const std::expected<T, AuthDbError>& result) {
    if (result) return std::nullopt;
    return result.error().kind();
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
    // The credential tables and the lock table.
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), "10");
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

TEST_F(MySqlSchema, WithoutSchemaCreationAStoreWithoutOneIsRefusedAndNothingIsCreated) {
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        const auto store = co_await server::stores::create_database(testing::pools().cpu, params(false));
        EXPECT_TRUE(failure_text(store).starts_with(
            "DB initialization error: the credential store has schema version 0, older than this server's "))
            << failure_text(store);
    });
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), "0");
}

Admin admin_named(std::string id) {
    Admin admin;
    admin.id = std::move(id);
    admin.realms = {"_"};
    admin.jwt = "subject-of-" + admin.id;
    return admin;
}

// Another tenant of the MySQL server, without any right on the store's database, takes the
// named locks that earlier versions serialised on: starts and administrator writes go on.
TEST_F(MySqlLocks, AnAccountWithoutRightsOnTheDatabaseHoldsNoLockOfTheStore) {
    const std::string database = url().substr(url().rfind('/') + 1);
    const std::string tenant = "tenant_" + database.substr(database.size() - 8);
    sql(fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY 'tenant-secret'", tenant));
    struct DropUser {
        std::function<void()> drop;
        ~DropUser() { drop(); }
    } drop_user{[&] { sql(fmt::format("DROP USER '{}'@'%'", tenant)); }};
    const std::string server = url().substr(0, url().rfind('/') + 1);
    auto other = connect("mysql://" + tenant + ":tenant-secret@" + server.substr(server.find('@') + 1));
    for (const std::string& name : {"CONCAT('sentrel:', SHA1('" + database + "'))",
                                   "CONCAT('sentrel.schema.', SHA1('" + database + "'))"}) {
        auto statement = take(other->prepare("SELECT GET_LOCK(" + name + ", 0)"));
        ASSERT_TRUE(take(statement.step()));
        EXPECT_EQ(statement.column_int64(0), 1) << name;
    }

    const auto started = std::chrono::steady_clock::now();
    with_store([](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_admin(admin_named("second")));
        take(co_await store.delete_admin("second"));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(other->prepare(fmt::format("SELECT COUNT(*) FROM {}.sentrel_locks FOR UPDATE", database)));
}

TEST_F(MySqlLocks, AWriterHeldUpPastTheBoundGetsTheLockText) {
    with_store([](Database&) -> asio::awaitable<void> { co_return; });
    auto holder = connect(url());
    ASSERT_TRUE(holder->execute("START TRANSACTION"));
    auto locking = take(holder->prepare("SELECT COUNT(*) FROM sentrel_locks WHERE name = 'admin_writes' FOR UPDATE"));
    ASSERT_TRUE(take(locking.step()));
    // The operation's own time limit lies past the lock's wait.
    auto patient = params();
    patient.operation_timeout_secs = 20;
    const auto started = std::chrono::steady_clock::now();
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto store = take(co_await server::stores::create_database(testing::pools().cpu, patient));
        auto refused = co_await store->create_admin(admin_named("second"));
        EXPECT_EQ(failure_text(refused), "DB query error: the lock on administrator writes was not granted in time");
        EXPECT_FALSE(take(co_await store->get_admin("second")).has_value());
    });
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// Processes that start together on a fresh database all make the lock table and its rows at once:
// each gets the lock in turn, none a deadlock.
TEST_F(MySqlLocks, ProcessesStartingTogetherOnAFreshDatabaseEachTakeTheSchemaLock) {
    constexpr int processes = 8;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        sql("DROP TABLE IF EXISTS sentrel_locks");
        std::vector<std::unique_ptr<drivers::MySqlConnection>> connections;
        for (int i = 0; i < processes; ++i) connections.push_back(connect(url()));
        std::vector<std::string> failures(processes);
        std::vector<std::thread> starts;
        for (int i = 0; i < processes; ++i) {
            starts.emplace_back([&, i] {
                auto lock = sql::lock_schema(*connections[i]);
                if (!lock) {
                    failures[i] = lock.error().message;
                    return;
                }
                if (auto unlocked = sql::unlock_schema(*connections[i], *lock, true); !unlocked) failures[i] = unlocked.error().message;
            });
        }
        for (auto& start : starts) start.join();
        for (const auto& failure : failures) EXPECT_EQ(failure, "");
    }
    EXPECT_EQ(text("SELECT GROUP_CONCAT(name ORDER BY name) FROM sentrel_locks"), "admin_writes,schema");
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

// A TINYINT(1) holds more than 0 and 1: any other value reads as renewable.
// Realm reads that go out together and fail together (here a row that cannot be read) run again
// one by one, so only the read of that realm fails.
TEST_F(MySqlCredentials, ABatchOfRealmReadsThatFailsAsAWholeFailsOnlyTheRealmThatFailsAlone) {
    with_store([](Database& store) -> asio::awaitable<void> { take(co_await store.get_realm("_")); });
    sql("INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds) "
        "VALUES ('good', '{}', 60, 30, 90), ('bad', '[1]', 60, 30, 90)");
    with_store([](Database& store) -> asio::awaitable<void> {
        const std::vector<std::string> ids{"good", "bad", "_", "missing", "good"};
        std::vector<std::string> got(ids.size());
        testing::AtOnce at_once(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            at_once.start(store.get_realm(ids[i]), [&got, i](auto result) {
                got[i] = !result ? "failed" : *result ? (*result)->id : "none";
            });
        }
        co_await at_once.all_done();
        EXPECT_EQ(got, (std::vector<std::string>{"good", "failed", "_", "none", "good"}));
    });
}

TEST_F(MySqlMachineAuth, AStoredRenewableFlagAboveOneReadsAsRenewable) {
    with_store([](Database& store) -> asio::awaitable<void> {
        AppToken token;
        token.token_hash = digest("fixed");
        token.entity = "ci";
        token.lease_duration_secs = 60;
        token.created_at = 1;
        take(co_await store.issue_app_token(token));
    });
    sql("UPDATE app_tokens SET renewable = 2");
    with_store([](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.lookup_app_token(digest("fixed")))->renewable);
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
            auto store = co_await server::stores::create_database(testing::pools().cpu, params);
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
