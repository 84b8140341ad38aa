// The SQLite session store's own rules: the stored idle deadline and rows, its write lock, its
// failure texts and column types. What every session store shares is in the contract suite
// (tests/contract/stores).

#include "session/impls/sqlite_session_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/impls/session_sql.hpp"
#include "support/run_coroutine.hpp"
#include "support/session_fixtures.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using sentrel::testing::alice;
using sentrel::testing::bob;
using sentrel::testing::realm;
using sentrel::testing::failure_text;
using sentrel::testing::run_coroutine;
using sentrel::testing::take;
using ::testing::IsEmpty;

using sentrel::testing::T;


// A store on a fresh file with the session schema, whose clock reads `now`.
class SqliteSessionStoreTest : public ::testing::Test {
protected:
    std::int64_t now = T;
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    std::uint32_t connections = 10;

    // Runs `body(store, pool)` with the store open; everything is closed when it returns.
    template <class Body>
    void with_store(Body body, bool with_schema = true) {
        run_coroutine([&]() -> asio::awaitable<void> {
            drivers::SqliteConnectOptions options;
            options.filename = (dir_.path() / "sessions.db").string();
            options.create_if_missing = true;
            options.busy_timeout = busy_timeout;
            options.synchronous = drivers::SqliteConnectOptions::Synchronous::Normal;  // as the factory opens it
            drivers::PoolSettings settings;
            settings.max_connections = connections;
            auto pool = take(co_await drivers::open_sqlite_pool(options, settings));
            if (with_schema) take(co_await open_sqlite_session_schema(pool, drivers::OlderSchema::Upgrade));
            SqliteSessionStore store(pool, [this] { return now; });
            co_await body(store, pool);
        });
    }

    // Stores a session of `client` in `r` created at `at` (the realm is copied into the frame).
    static asio::awaitable<void> login(SqliteSessionStore& store, std::int64_t& clock, std::int64_t at,
                                       std::string_view id, Realm r,
                                       const AuthenticatedClientScheme& client = alice) {
        clock = at;
        const std::string cookie = "_ea_=" + std::string(id);
        take(co_await store.upsert_session(id, r, client, cookie));
    }

    static asio::awaitable<std::int64_t> stale_at(const drivers::SqlitePool& pool, std::string id) {
        auto lease = take(co_await pool.acquire());
        co_return co_await lease.run([&](drivers::SqliteConnection& db) {
            auto query = take(db.prepare("SELECT stale_at FROM session WHERE session_id = ?"));
            query.bind_text(id);
            take(query.step());
            return take(query.column_int64(0));
        });
    }

    static asio::awaitable<std::int64_t> stored_rows(const drivers::SqlitePool& pool) {
        auto lease = take(co_await pool.acquire());
        co_return co_await lease.run([](drivers::SqliteConnection& db) {
            auto query = take(db.prepare("SELECT count(*) FROM session"));
            take(query.step());
            return take(query.column_int64(0));
        });
    }

    static asio::awaitable<void> run_sql(const drivers::SqlitePool& pool, std::string sql) {
        auto lease = take(co_await pool.acquire());
        take(co_await lease.run([&](drivers::SqliteConnection& db) { return db.execute(sql); }));
    }

    sentrel::testing::TempDir dir_;
};

// The three liveness tests at the second of the idle deadline and of the absolute end.
TEST_F(SqliteSessionStoreTest, IdleDeadlineSecondIsLiveForReadsOnly) {
    with_store([&](SqliteSessionStore& store, const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        const auto r1 = realm("r1", 3600, 600);
        co_await login(store, now, T, "read", r1);
        EXPECT_EQ(co_await stale_at(pool, "read"), T + 600);
        co_await login(store, now, T, "swept", r1);
        co_await login(store, now, T + 1, "expired", r1, bob);
        now = T + 600;
        EXPECT_THAT(take(co_await store.get_sessions_for_clients("r1", std::span(&alice, 1))), IsEmpty());
        EXPECT_TRUE(take(co_await store.get_session("read")).has_value());
        EXPECT_EQ(co_await stale_at(pool, "read"), T + 1200);
        take(co_await store.delete_expired_sessions());
        EXPECT_EQ(co_await stored_rows(pool), 2);  // "read" (moved on) and "expired" are left
        now = T + 602;
        EXPECT_EQ(take(co_await store.get_session("expired")), std::nullopt);
        EXPECT_EQ(co_await stored_rows(pool), 1);  // the ended session was deleted by the read
        EXPECT_EQ(take(co_await store.get_session("swept")), std::nullopt);
    });
}

TEST_F(SqliteSessionStoreTest, AbsoluteEndSecondIsLiveForReadsOnly) {
    with_store([&](SqliteSessionStore& store, const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        co_await login(store, now, T, "s", realm("r1", 1000, 600));
        now = T + 500;
        take(co_await store.get_session("s"));
        EXPECT_EQ(co_await stale_at(pool, "s"), T + 1000);  // capped by the absolute end
        now = T + 1000;
        EXPECT_THAT(take(co_await store.get_sessions_for_clients("r1", std::span(&alice, 1))), IsEmpty());
        EXPECT_TRUE(take(co_await store.get_session("s")).has_value());
        EXPECT_EQ(co_await stale_at(pool, "s"), T + 1000);
        now = T + 1001;
        EXPECT_EQ(take(co_await store.get_session("s")), std::nullopt);
        EXPECT_EQ(co_await stored_rows(pool), 0);
    });
}

TEST_F(SqliteSessionStoreTest, UnusualRealmLimits) {
    with_store([&](SqliteSessionStore& store, const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        // Idle limit 0: live only in its second of creation, never listed, swept at once.
        co_await login(store, now, T, "zero", realm("r0", 3600, 0));
        EXPECT_EQ(co_await stale_at(pool, "zero"), T);
        EXPECT_THAT(take(co_await store.get_sessions_for_clients("r0", std::span(&alice, 1))), IsEmpty());
        EXPECT_TRUE(take(co_await store.get_session("zero")).has_value());
        take(co_await store.delete_expired_sessions());
        EXPECT_EQ(co_await stored_rows(pool), 0);

        // An idle limit beyond the lifetime is stored as given; the first read caps it.
        co_await login(store, now, T, "long", realm("r1", 1000, 5000));
        EXPECT_EQ(co_await stale_at(pool, "long"), T + 5000);
        now = T + 1;
        take(co_await store.get_session("long"));
        EXPECT_EQ(co_await stale_at(pool, "long"), T + 1000);

        // Extreme ages saturate instead of wrapping into the past.
        co_await login(store, now, T, "forever", realm("r2", INT64_MAX, INT64_MAX));
        EXPECT_EQ(co_await stale_at(pool, "forever"), INT64_MAX);
        now = T + 100;
        EXPECT_TRUE(take(co_await store.get_session("forever")).has_value());
        EXPECT_EQ(co_await stale_at(pool, "forever"), INT64_MAX);
    });
}

// A read that would leave the idle deadline where it is writes nothing, so it succeeds while
// another connection holds the write lock.
TEST_F(SqliteSessionStoreTest, ReadsThatMoveNoDeadlineDoNotWrite) {
    busy_timeout = std::chrono::milliseconds(0);
    connections = 1;
    with_store([&](SqliteSessionStore& store, const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        co_await login(store, now, T, "same-second", realm("r1", 3600, 600));
        co_await login(store, now, T, "at-the-end", realm("r1", 500, 600));
        now = T + 10;
        take(co_await store.get_session("same-second"));
        take(co_await store.get_session("at-the-end"));

        drivers::SqliteConnectOptions options;
        options.filename = (dir_.path() / "sessions.db").string();
        auto writer = take(drivers::SqliteConnection::open(options));
        take(writer->execute("BEGIN IMMEDIATE"));
        EXPECT_TRUE(take(co_await store.get_session("same-second")).has_value());
        now = T + 20;
        EXPECT_TRUE(take(co_await store.get_session("at-the-end")).has_value());
        EXPECT_EQ(failure_text(co_await store.get_session("same-second")),
                  "Failed to update session stale_at: database is locked");
        take(writer->execute("ROLLBACK"));
        EXPECT_EQ(co_await stale_at(pool, "at-the-end"), T + 500);
    });
}

TEST_F(SqliteSessionStoreTest, EmptyListsSendNothing) {
    // Without a table every statement fails, so success shows that nothing was sent.
    with_store(
        [&](SqliteSessionStore& store, const drivers::SqlitePool&) -> asio::awaitable<void> {
            EXPECT_THAT(take(co_await store.get_sessions_for_clients("r1", {})), IsEmpty());
            take(co_await store.delete_sessions({}));
            co_return;
        },
        false);
}

TEST_F(SqliteSessionStoreTest, DatabaseFailuresNameTheStep) {
    with_store(
        [&](SqliteSessionStore& store, const drivers::SqlitePool&) -> asio::awaitable<void> {
            const std::vector<std::string> one_id{"s"};
            const std::vector<AuthenticatedClientScheme> one_client{alice};
            // One statement at a time: GCC 12 mishandles co_await inside an aggregate initializer.
            const std::string missing = ": no such table: session";
            const Realm r1 = realm("r1", 1, 1);
            EXPECT_EQ(failure_text(co_await store.upsert_session("s", r1, alice, "c")),
                      "Failed to insert session" + missing);
            EXPECT_EQ(failure_text(co_await store.get_session("s")), "Failed to fetch session" + missing);
            EXPECT_EQ(failure_text(co_await store.get_sessions_for_clients("r1", one_client)),
                      "Failed to fetch sessions" + missing);
            EXPECT_EQ(failure_text(co_await store.delete_sessions(one_id)), "Failed to delete sessions" + missing);
            EXPECT_EQ(failure_text(co_await store.delete_expired_sessions()),
                      "Failed to delete expired sessions" + missing);
            EXPECT_EQ(failure_text(co_await store.delete_sessions_for_realm("r1", std::nullopt)),
                      "Failed to delete sessions for realm" + missing);
        },
        false);
}

TEST_F(SqliteSessionStoreTest, UnreadableColumnsNameTheColumn) {
    with_store([&](SqliteSessionStore& store, const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        const std::vector<AuthenticatedClientScheme> one_client{alice};
        // SQLite keeps a text that is no number in an INTEGER column as text, and a blob as a blob.
        co_await run_sql(pool, "INSERT INTO session VALUES ('bad-stale', 'r1', 'alice', '\"up\"', 'c', 'soon', 1, 1, 1)");
        co_await run_sql(pool, "INSERT INTO session VALUES ('bad-cookie', 'r2', 'alice', '\"up\"', X'00', "
                               "9000000000, 9000000000, 9000000000, 1)");
        EXPECT_EQ(failure_text(co_await store.get_session("bad-stale")),
                  "Failed to get stale_at: column `stale_at` holds TEXT, expected INTEGER");
        EXPECT_EQ(failure_text(co_await store.get_session("bad-cookie")),
                  "Failed to get cookie_string: column `cookie_string` holds BLOB, expected TEXT");
        EXPECT_EQ(failure_text(co_await store.get_sessions_for_clients("r2", one_client)),
                  "Failed to get cookie_string: column `cookie_string` holds BLOB, expected TEXT");
    });
}

TEST(SessionSql, ListStatementsHaveOneConditionOrPlaceholderPerElement) {
    EXPECT_EQ(session_sql::SessionStatements::select_sessions_for_clients(2),
              "SELECT session_id, realm_id, username, auth_scheme, cookie_string, max_stale_age_seconds, "
              "max_age_seconds, created_at, stale_at\nFROM session\n"
              "WHERE realm_id = ? AND stale_at > ? AND max_age_seconds > CAST(? AS DECIMAL(20)) - created_at AND "
              "((username = ? AND auth_scheme = ?) OR (username = ? AND auth_scheme = ?))");
    EXPECT_EQ(session_sql::delete_sessions(3), "DELETE FROM session WHERE session_id IN (?, ?, ?)");
    EXPECT_EQ(session_sql::delete_sessions(1), "DELETE FROM session WHERE session_id IN (?)");
}

}  // namespace
}  // namespace sentrel::session
