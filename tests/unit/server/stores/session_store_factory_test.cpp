/*
 * Runs the session store factory against SQLite files in temporary folders and against SQL servers
 * that cannot be reached. Most tests go through `open_and_close`, which opens a store, lends it to
 * an optional callback and stops the collector before handing back success or the factory's error.
 * What a start left on disk is then examined through separate SQLite connections, so the checks do
 * not rely on the store under test. Together they cover schema creation, a repeated start, the
 * refusal of a missing schema, file permissions and the wording of connection errors.
 */
#include "server/stores/session_store_factory.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/sqlite/connection.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using config::DatabaseBackend;
using config::DatabaseParams;
using sentrel::testing::failure_text;
using sentrel::testing::run_coroutine;
using sentrel::testing::take;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Schema creation is on unless a test turns it off; the pool is kept small because each test uses
// a single store.
DatabaseParams params(DatabaseBackend backend, std::string url, bool auto_init_schema = true) {
    return DatabaseParams{.backend = backend,
                          .connection_url = std::move(url),
                          .max_connections = 2,
                          .min_connections = 1,
                          .connect_timeout_secs = 5,
                          .idle_timeout_secs = 60,
                          .auto_init_schema = auto_init_schema};
}

// What the factory gives for `p`, with its collector stopped again so that the loop can end.
std::expected<void, AuthError> open_and_close(DatabaseParams p, std::function<asio::awaitable<void>(SessionStore&)> use = {}) {
    // A default-constructed `expected<void, ...>` already means success, so only the failure path
    // assigns it.
    std::expected<void, AuthError> result;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto created = co_await server::stores::create_session_store_with_collector(p, 60);
        if (!created) {
            result = std::unexpected(created.error());
            co_return;
        }
        // The SQL backends come with a collector, whereas a Redis store is opened without one.
        EXPECT_TRUE(created->collector.has_value());
        // An empty `std::function` tests false, so callers interested only in the opening pass no
        // callback. The reference is good only during the call, as the store belongs to `created`.
        if (use) co_await use(*created->store);
        created->collector->abort();
    });
    return result;
}

// Names of the tables and indexes in the SQLite file at `path`.
std::vector<std::string> schema_objects(const std::filesystem::path& path) {
    drivers::SqliteConnectOptions options;
    options.filename = path.string();
    auto db = take(drivers::SqliteConnection::open(options));
    // The filter leaves out SQLite's internal objects, such as the automatic indexes behind
    // primary keys. Sorting by name gives a fixed order for comparisons that depend on it.
    auto query = take(db->prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
    std::vector<std::string> names;
    while (take(query.step())) names.push_back(take(query.column_text(0)));
    return names;
}

TEST(SessionStoreFactory, SqliteCreatesTheSchemaOnceAndTheStoreWorks) {
    const sentrel::testing::TempDir dir;
    const auto file = dir.path() / "sessions.db";
    const std::string url = "sqlite://" + file.string() + "?mode=rwc";
    // The first start finds no file, so `mode=rwc` has to create it and the factory has to build
    // the schema before the callback can write a session.
    take(open_and_close(params(DatabaseBackend::SQLite, url), [](SessionStore& store) -> asio::awaitable<void> {
        Realm realm;
        realm.id = "r1";
        realm.session_max_age_seconds = 3600;
        realm.session_max_stale_age_seconds = 600;
        const AuthenticatedClientScheme alice{"alice", AuthScheme::UsernamePassword};
        take(co_await store.upsert_session("s1", realm, alice, "cookie"));
        EXPECT_EQ(take(co_await store.get_session("s1"))->cookie_string, "cookie");
    }));
    // A second start against the same database changes nothing and keeps the sessions.
    take(open_and_close(params(DatabaseBackend::SQLite, url), [](SessionStore& store) -> asio::awaitable<void> {
        // The session was written by the first store, which is gone by now, so finding it means it
        // was read from the file.
        EXPECT_TRUE(take(co_await store.get_session("s1")).has_value());
    }));
    // The list must match in full and in order, so a table or index added to the schema has to be
    // added here too, at its sorted place.
    EXPECT_THAT(schema_objects(file),
                ElementsAre("idx_login_known_clients_until", "idx_login_throttle_accounts_window",
                            "idx_login_throttle_clients_last_failure", "idx_login_throttle_last_failure",
                            "idx_session_realm_user", "idx_session_stale_at", "login_known_clients", "login_throttle",
                            "login_throttle_accounts", "login_throttle_clients", "sentrel_schema", "session"));
    // The journal mode stays with the file.
    drivers::SqliteConnectOptions read_only;
    read_only.filename = file.string();
    // A read-only connection cannot switch the journal mode, so the value it reports must have
    // been set by the earlier starts.
    read_only.read_only = true;
    auto db = take(drivers::SqliteConnection::open(read_only));
    auto mode = take(db->prepare("PRAGMA journal_mode"));
    // The column can be read only after a step has produced the row.
    take(mode.step());
    EXPECT_EQ(take(mode.column_text(0)), "wal");
}

// Without schema creation a store with no schema is refused, and nothing is written to it.
TEST(SessionStoreFactory, SqliteWithoutSchemaCreationRefusesAStoreWithoutOne) {
    const sentrel::testing::TempDir dir;
    const auto file = dir.path() / "sessions.db";
    // `mode=rwc` still allows the file to be created, so the refusal comes from the schema check
    // and not from opening the file.
    const auto opened = open_and_close(params(DatabaseBackend::SQLite, "sqlite://" + file.string() + "?mode=rwc", false));
    // Stops the test here on an unexpected success, because `error()` may not be called on a
    // result that holds no error.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), AuthError::Kind::Init);
    // A database without a schema counts as version 0. The text is matched at its start and end
    // only, leaving out the server's own version, so raising that version does not break the test.
    EXPECT_THAT(opened.error().text(), StartsWith("the session store has schema version 0, older than this server's "));
    EXPECT_THAT(opened.error().text(), EndsWith("; start once with auto_init_schema = true"));
    EXPECT_TRUE(schema_objects(file).empty());
}

// A file of its own is made as the credential store's is, for its owner only whatever the umask.
TEST(SessionStoreFactory, SqliteCreatesAMissingFileForItsOwnerOnly) {
    const sentrel::testing::TempDir dir;
    const auto file = dir.path() / "sessions.db";
    const auto mode_of = [](const std::filesystem::path& path) {
        // Keeps the read, write and execute bits of owner, group and others, and drops the set-id
        // and sticky bits.
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    // Under 022 a file created in the usual way would be readable by everyone (0644), so finding
    // 0600 shows the mode was chosen on purpose. The umask belongs to the whole process, hence the
    // old value is kept and put back afterwards.
    const mode_t previous = ::umask(022);
    take(open_and_close(params(DatabaseBackend::SQLite, "sqlite://" + file.string()), [&](SessionStore&) -> asio::awaitable<void> {
        // Checked while the store is open, since SQLite normally removes the `-wal` and `-shm`
        // files when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::filesystem::path made = file.string() + suffix;
            EXPECT_EQ(mode_of(made), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << made;
        }
        co_return;
    }));
    ::umask(previous);

    // Only the file itself is created when missing; a missing parent folder is an error that names
    // the path.
    const auto nowhere = dir.path() / "nowhere" / "sessions.db";
    EXPECT_EQ(open_and_close(params(DatabaseBackend::SQLite, "sqlite://" + nowhere.string())).error(),
              AuthError::Init("Failed to connect to SQLite: the folder of " + nowhere.string() + " does not exist"));
    // The bad option value is reported by name together with the accepted ones.
    EXPECT_EQ(open_and_close(params(DatabaseBackend::SQLite, "sqlite:x.db?mode=bogus")).error(),
              AuthError::Init("Failed to connect to SQLite: invalid value `bogus` for query option `mode`: "
                              "expected ro, rw, rwc or memory"));
}

TEST(SessionStoreFactory, UnreachableSqlServersFailWithTheirConnectText) {
    // Nothing is expected to listen on port 1 of the loopback address, so both drivers fail
    // without a real server. Each prefix names its backend, and the driver's own text after it is
    // left unchecked.
    const std::pair<DatabaseParams, std::string> unreachable[] = {
        {params(DatabaseBackend::PostgreSQL, "postgres://sentrel@127.0.0.1:1/sentrel"), "Failed to connect to PostgreSQL: "},
        {params(DatabaseBackend::MySQL, "mysql://sentrel@127.0.0.1:1/sentrel"), "Failed to connect to MySQL: "},
    };
    for (const auto& [database, prefix] : unreachable) {
        const auto opened = open_and_close(database);
        // The prefix is printed on failure to tell which of the two backends opened unexpectedly.
        ASSERT_FALSE(opened.has_value()) << prefix;
        EXPECT_EQ(opened.error().kind(), AuthError::Kind::Init);
        EXPECT_THAT(opened.error().text(), StartsWith(prefix));
    }
}

}  // namespace
}  // namespace sentrel::session
