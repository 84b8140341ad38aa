#include "drivers/sqlite/pool.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_coroutine;
using testing::sleep_for;
using testing::failure_text;
using testing::take;
using Connection = drivers::SqliteConnection;

// A TEMP table lives in one connection only, so it tells whether a lease got the same connection.
asio::awaitable<void> mark(drivers::Lease<Connection>& lease) {
    take(co_await lease.run([](Connection& db) { return db.execute("CREATE TEMP TABLE marker (x)"); }));
}

asio::awaitable<bool> is_marked(drivers::Lease<Connection>& lease) {
    co_return co_await lease.run([](Connection& db) {
        auto query = take(db.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'"));
        take(query.step());
        return take(query.column_int64(0)) == 1;
    });
}

asio::awaitable<std::int64_t> query_int(drivers::Lease<Connection>& lease, std::string sql) {
    co_return co_await lease.run([&](Connection& db) {
        auto query = take(db.prepare(sql));
        take(query.step());
        return take(query.column_int64(0));
    });
}

// Waits (in real time, generously) until the pool has `size` connections, all of them idle: leases
// are given back asynchronously, and the upkeep runs on its own.
asio::awaitable<bool> settles_at(const drivers::SqlitePool& pool, std::size_t size) {
    const auto settled = [&] { return pool.size() == size && pool.idle() == size; };
    for (int i = 0; i < 1000 && !settled(); ++i) co_await sleep_for(5ms);
    co_return settled();
}

// Marks the next connection and waits until it is back in the pool.
asio::awaitable<void> mark_and_return(const drivers::SqlitePool& pool) {
    {
        auto lease = take(co_await pool.acquire());
        co_await mark(lease);
    }
    EXPECT_TRUE(co_await settles_at(pool, 1));
}

// Whether the next connection handed out is the marked one; waits until it is back.
asio::awaitable<bool> next_is_marked(const drivers::SqlitePool& pool) {
    bool marked = false;
    {
        auto lease = take(co_await pool.acquire());
        marked = co_await is_marked(lease);
    }
    EXPECT_TRUE(co_await settles_at(pool, 1));
    co_return marked;
}

class SqlitePoolTest : public ::testing::Test {
protected:
    drivers::PoolSettings settings(std::uint32_t max, std::uint32_t min) {
        drivers::PoolSettings result;
        result.max_connections = max;
        result.min_connections = min;
        result.operation_timeout = 10s;
        result.idle_timeout = 10s;
        result.max_lifetime = 60s;
        result.maintenance_interval = 5ms;
        result.clock = [this] { return drivers::PoolClock::now() + std::chrono::seconds(skew_.load()); };
        return result;
    }

    drivers::SqliteConnectOptions file_options() const {
        drivers::SqliteConnectOptions options;
        options.filename = (dir_.path() / "pool.db").string();
        options.create_if_missing = true;
        return options;
    }

    void advance(std::chrono::seconds by) { skew_ += by.count(); }
    const std::filesystem::path& directory() const { return dir_.path(); }

private:
    std::atomic<std::int64_t> skew_ = 0;
    sentrel::testing::TempDir dir_;
};

TEST_F(SqlitePoolTest, OpensTheMinimumAndAlwaysOneConnection) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto three = take(co_await drivers::open_sqlite_pool(file_options(), settings(5, 3)));
        EXPECT_EQ(three.size(), 3u);
        auto none = take(co_await drivers::open_sqlite_pool(file_options(), settings(5, 0)));
        EXPECT_EQ(none.size(), 1u);
    });
}

TEST_F(SqlitePoolTest, RefusesToOpen) {
    run_coroutine([&]() -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await drivers::open_sqlite_pool(file_options(), settings(0, 0))),
                  "max_connections must be at least 1");
        EXPECT_EQ(failure_text(co_await drivers::open_sqlite_pool(file_options(), settings(2, 3))),
                  "min_connections (3) must not exceed max_connections (2)");

        auto options = file_options();
        options.filename += ".missing";
        options.create_if_missing = false;
        EXPECT_EQ(failure_text(co_await drivers::open_sqlite_pool(options, settings(2, 0))),
                  "cannot open the database `" + options.filename + "`: unable to open database file");
    });
}

TEST_F(SqlitePoolTest, TimesOutWhenNoConnectionFreesUpAndThenRecovers) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto limits = settings(2, 0);
        limits.operation_timeout = 50ms;
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), limits));
        auto first = take(co_await pool.acquire());
        auto second = take(co_await pool.acquire());
        EXPECT_EQ(failure_text(co_await pool.acquire()), "the wait for a database connection timed out after 0.05 s");
        EXPECT_EQ(pool.size(), 2u);

        // The caller that gave up left the line: a returned connection goes to the next caller.
        { auto returned = std::move(first); }
        EXPECT_TRUE(co_await pool.acquire());
    });
}

// The operation's deadline covers the wait for the pool and the wait for a lock together: a writer
// that waited for its connection has only the rest of the time for the lock that another holds.
TEST_F(SqlitePoolTest, TheWaitsForAConnectionAndForALockShareTheOperationsDeadline) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto limits = settings(2, 0);
        limits.operation_timeout = 400ms;
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), limits));
        auto writer = take(co_await pool.acquire());
        take(co_await writer.run([](Connection& db) { return db.execute("CREATE TABLE t (x); BEGIN IMMEDIATE"); }));
        auto holder = std::make_unique<drivers::Lease<Connection>>(take(co_await pool.acquire()));
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
            co_await sleep_for(150ms);
            holder.reset();
        }, asio::detached);

        const auto started = std::chrono::steady_clock::now();
        auto lease = take(co_await pool.acquire());
        const auto inserted = co_await std::move(lease).run([](Connection& db) { return db.execute("INSERT INTO t VALUES (1)"); });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(failure_text(inserted), "database is locked: timed out after 0.4 s");
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 1500ms);  // the busy time-out is 5 s
        take(co_await writer.run([](Connection& db) { return db.execute("COMMIT"); }));
    });
}

// Takes a connection, notes the caller's turn and holds the connection for a moment.
asio::awaitable<void> take_turn(drivers::SqlitePool pool, std::vector<int>& served, int id) {
    auto lease = take(co_await pool.acquire());
    served.push_back(id);
    co_await sleep_for(1ms);
}

TEST_F(SqlitePoolTest, WaitingCallersAreServedInArrivalOrder) {
    std::vector<int> served;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(1, 0)));
        const auto executor = co_await asio::this_coro::executor;
        auto held = std::make_unique<drivers::Lease<Connection>>(take(co_await pool.acquire()));
        for (int id = 0; id < 4; ++id) asio::co_spawn(executor, take_turn(pool, served, id), asio::detached);
        co_await sleep_for(20ms);
        held.reset();
        // A caller arriving now queues behind those already waiting.
        co_await take_turn(pool, served, 4);
    });
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SqlitePoolTest, IdleConnectionsBeyondTheMinimumAreClosed) {
    run_coroutine([&]() -> asio::awaitable<void> {
        for (const std::uint32_t minimum : {0u, 1u}) {
            SCOPED_TRACE(minimum);
            auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(2, minimum)));
            EXPECT_TRUE(co_await settles_at(pool, 1));
            co_await mark_and_return(pool);
            advance(5s);
            EXPECT_TRUE(co_await next_is_marked(pool));
            advance(11s);
            // Kept when it is the minimum, otherwise closed and replaced.
            EXPECT_EQ(co_await next_is_marked(pool), minimum == 1);
        }
    });
}

TEST_F(SqlitePoolTest, ConnectionsEndAfterTheirLifetimeEvenAtTheMinimum) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(2, 1)));
        EXPECT_TRUE(co_await settles_at(pool, 1));
        // Grown old while idle in the pool.
        co_await mark_and_return(pool);
        advance(61s);
        EXPECT_FALSE(co_await next_is_marked(pool));
        {
            // Grown old while in use.
            auto lease = take(co_await pool.acquire());
            co_await mark(lease);
            advance(61s);
        }
        EXPECT_TRUE(co_await settles_at(pool, 1));
        EXPECT_FALSE(co_await next_is_marked(pool));
    });
}

TEST_F(SqlitePoolTest, UpkeepClosesIdleConnectionsDownToTheMinimum) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(3, 1)));
        {
            auto a = take(co_await pool.acquire());
            auto b = take(co_await pool.acquire());
            auto c = take(co_await pool.acquire());
            EXPECT_EQ(pool.size(), 3u);
        }
        EXPECT_TRUE(co_await settles_at(pool, 3));
        advance(11s);
        EXPECT_TRUE(co_await settles_at(pool, 1));
    });
}

TEST_F(SqlitePoolTest, AConnectionLeftInATransactionIsNotHandedOutAgain) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(1, 0)));
        {
            auto lease = take(co_await pool.acquire());
            take(co_await lease.run([](Connection& db) {
                return db.execute("CREATE TABLE t (x INTEGER); BEGIN; INSERT INTO t VALUES (1)");
            }));
        }
        auto lease = take(co_await pool.acquire());
        // A new connection: the abandoned insert was rolled back with the old one.
        EXPECT_EQ(co_await query_int(lease, "SELECT count(*) FROM t"), 0);
    });
}

TEST_F(SqlitePoolTest, ReopensTheFileOnceItsRemovedDirectoryIsBack) {
    namespace fs = std::filesystem;
    const fs::path store = directory() / "store";
    const fs::path away = directory() / "away";
    fs::create_directory(store);
    drivers::SqliteConnectOptions options = file_options();
    options.filename = (store / "pool.db").string();
    const auto insert = [](Connection& db) { return db.execute("INSERT INTO t VALUES (1)"); };
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(options, settings(1, 0)));
        {
            auto lease = take(co_await pool.acquire());
            take(co_await lease.run([](Connection& db) { return db.execute("CREATE TABLE t (x INTEGER)"); }));
            take(co_await lease.run(insert));
        }
        fs::copy(store, away);
        fs::remove_all(store);
        {
            auto lease = take(co_await pool.acquire());
            // Whether this write fails depends on the journal mode; the connection must not
            // survive the outage either way.
            static_cast<void>(co_await lease.run(insert));
        }
        fs::copy(away, store);
        auto lease = take(co_await pool.acquire());
        take(co_await lease.run(insert));
        EXPECT_EQ(co_await query_int(lease, "SELECT count(*) FROM t"), 2);
    });
}

TEST_F(SqlitePoolTest, EveryConnectionEnforcesForeignKeys) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(3, 0)));
        std::vector<drivers::Lease<Connection>> leases;
        for (int i = 0; i < 3; ++i) leases.push_back(take(co_await pool.acquire()));
        EXPECT_EQ(pool.size(), 3u);
        for (auto& lease : leases) EXPECT_EQ(co_await query_int(lease, "PRAGMA foreign_keys"), 1);
    });
}

TEST_F(SqlitePoolTest, AMemoryDatabaseIsSharedAndOutlivesItsConnections) {
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(take(drivers::parse_sqlite_url("sqlite::memory:")), settings(2, 0)));
        {
            auto writer = take(co_await pool.acquire());
            take(co_await writer.run([](Connection& db) {
                return db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
            }));
            auto reader = take(co_await pool.acquire());
            EXPECT_EQ(co_await query_int(reader, "SELECT count(*) FROM t"), 1);
        }
        EXPECT_TRUE(co_await settles_at(pool, 2));
        advance(11s);
        EXPECT_TRUE(co_await settles_at(pool, 0));
        auto lease = take(co_await pool.acquire());
        EXPECT_EQ(co_await query_int(lease, "SELECT count(*) FROM t"), 1);
    });
}

// The result of `work` on the calling thread's own connection of the pool, once that is open
// (it opens on a thread of its own, the reads going through the pool meanwhile).
template <class F>
auto read_here(const drivers::SqlitePool& pool, F& work) {
    for (int i = 0; i < 1000; ++i) {
        if (auto done = pool.read_on_this_thread(work)) return done;
        std::this_thread::sleep_for(5ms);
    }
    return decltype(pool.read_on_this_thread(work)){};
}

// Reads run on a connection of the calling thread's own: they need no pooled connection, see
// every commit at once, and follow a replaced file after the next probe. A read that would wait
// for a lock is not run there (the caller then goes through the pool).
TEST_F(SqlitePoolTest, ReadsRunOnTheThreadsOwnConnectionOutsideThePool) {
    namespace fs = std::filesystem;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(file_options(), settings(1, 0)));
        auto count = [](Connection& db) -> std::expected<std::int64_t, drivers::SqlError> {
            auto query = db.prepare("SELECT count(*) FROM t");
            if (!query) return std::unexpected(query.error());
            if (auto row = query->step(); !row) return std::unexpected(row.error());
            return query->column_int64(0);
        };
        auto insert = [](Connection& db) { return db.execute("INSERT INTO t VALUES (1)"); };
        const auto read = [&] {
            auto done = read_here(pool, count);
            EXPECT_TRUE(done.has_value());
            return done ? take(std::move(*done)) : -1;
        };
        auto writer = take(co_await pool.acquire());
        take(co_await writer.run([](Connection& db) { return db.execute("CREATE TABLE t (x INTEGER)"); }));
        EXPECT_EQ(read(), 0);  // with the pool's only connection leased
        take(co_await writer.run(insert));
        EXPECT_TRUE(pool.read_on_this_thread(count).has_value());  // open now
        EXPECT_EQ(read(), 1);
        EXPECT_EQ(std::async(std::launch::async, read).get(), 1);
        EXPECT_EQ(pool.size(), 1u);

        // The file replaced by an older copy, with every commit in the file itself.
        const auto checkpoint = [](Connection& db) { return db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); };
        const fs::path file = file_options().filename;
        take(co_await writer.run(checkpoint));
        fs::copy_file(file, file.string() + ".copy");
        take(co_await writer.run(insert));
        take(co_await std::move(writer).run(checkpoint));
        EXPECT_EQ(read(), 2);
        fs::rename(file.string() + ".copy", file);
        advance(2s);  // past the probe that notices
        EXPECT_EQ(read(), 1);
    });

    const drivers::SqliteConnectOptions memory = take(drivers::parse_sqlite_url("sqlite::memory:"));
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_sqlite_pool(memory, settings(1, 0)));
        auto writer = take(co_await pool.acquire());
        take(co_await writer.run([](Connection& db) { return db.execute("CREATE TABLE t (x)"); }));
        int runs = 0;
        auto read = [&](Connection& db) {
            ++runs;
            return db.execute("SELECT * FROM t");
        };
        EXPECT_TRUE(read_here(pool, read).has_value());
        take(co_await writer.run([](Connection& db) { return db.execute("BEGIN EXCLUSIVE"); }));
        EXPECT_FALSE(pool.read_on_this_thread(read).has_value());  // locks like a file without a log
        take(co_await writer.run([](Connection& db) { return db.execute("COMMIT"); }));
        EXPECT_TRUE(pool.read_on_this_thread(read).has_value());
        EXPECT_EQ(runs, 3);
    });
}

TEST(SqliteMemory, AWriterWaitsForAnotherWriterLikeOnAFile) {
    const drivers::SqliteConnectOptions options = take(drivers::parse_sqlite_url("sqlite::memory:"));
    auto first = take(drivers::SqliteConnection::open(options));
    take(first->execute("CREATE TABLE t (x INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    std::atomic<bool> second_done = false;
    auto second = std::async(std::launch::async, [&] {
        auto connection = take(drivers::SqliteConnection::open(options));
        auto inserted = connection->execute("INSERT INTO t VALUES (2)");
        second_done = true;
        return inserted;
    });
    // The second writer is blocked, not refused, while the first holds its transaction.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_done);
    take(first->execute("COMMIT"));
    const auto inserted = second.get();
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message;
    auto count = take(first->prepare("SELECT count(*) FROM t"));
    take(count.step());
    EXPECT_EQ(take(count.column_int64(0)), 2);
}

TEST(PoolSettings, ReadsConfiguredSecondsAndSaturates) {
    const auto settings = drivers::pool_settings(5, 1, 5, 300, 7);
    EXPECT_EQ(settings.max_connections, 5u);
    EXPECT_EQ(settings.min_connections, 1u);
    EXPECT_EQ(settings.connect_timeout, 5s);
    EXPECT_EQ(settings.operation_timeout, 7s);
    EXPECT_EQ(settings.idle_timeout, 300s);
    EXPECT_EQ(settings.max_lifetime, 1800s);

    const auto huge = drivers::pool_settings(1, 0, UINT64_MAX, UINT64_MAX, UINT64_MAX);
    EXPECT_GT(huge.operation_timeout, std::chrono::hours(24 * 365));
    EXPECT_GT(huge.connect_timeout, std::chrono::hours(24 * 365));
    EXPECT_GT(drivers::PoolClock::now() + huge.operation_timeout, drivers::PoolClock::now());
}

}  // namespace
}  // namespace sentrel
