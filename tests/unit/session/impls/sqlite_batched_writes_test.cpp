#include "session/impls/sqlite_batched_writes.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using sentrel::testing::run_coroutine;
using sentrel::testing::take;
using namespace std::chrono_literals;
using Outcome = SqliteBatchedWrites::Outcome;

class SqliteBatchedWritesTest : public ::testing::Test {
protected:
    drivers::SqliteConnectOptions options() const {
        drivers::SqliteConnectOptions options;
        options.filename = (dir_.path() / "writes.db").string();
        options.create_if_missing = true;
        options.busy_timeout = 5s;
        return options;
    }

    // Runs `body(pool)` on a pool of `connections` over a file with the table t (k TEXT PRIMARY KEY).
    template <class Body>
    void with_pool(std::uint32_t connections, Body body, std::chrono::milliseconds operation_timeout = 5s) {
        run_coroutine([&]() -> asio::awaitable<void> {
            drivers::PoolSettings settings;
            settings.max_connections = connections;
            settings.operation_timeout = operation_timeout;
            auto pool = take(co_await drivers::open_sqlite_pool(options(), settings));
            take(co_await take(co_await pool.acquire()).run([](drivers::SqliteConnection& db) {
                return db.execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
            }));
            co_await body(pool);
        });
    }

    // An insert of `key`; a key seen before is refused by the primary key.
    static SqliteBatchedWrites::Write insert(const std::string& key) {
        return [key](drivers::SqliteConnection& db) -> Outcome {
            auto statement = take(db.prepare("INSERT INTO t (k) VALUES (?)"));
            statement.bind_text(key);
            if (auto done = statement.execute(); !done) return std::unexpected(step_failure(done.error()));
            return {};
        };
    }
    static sentrel_client::error::AuthError step_failure(const drivers::SqlError& error) {
        return sentrel_client::error::AuthError::Generic(error.message);
    }

    static asio::awaitable<std::int64_t> count(const drivers::SqlitePool& pool) {
        co_return co_await take(co_await pool.acquire()).run([](drivers::SqliteConnection& db) {
            auto query = take(db.prepare("SELECT count(*) FROM t"));
            take(query.step());
            return take(query.column_int64(0));
        });
    }

    // Starts `write` on `writes` as a coroutine of its own, storing its outcome in `outcome`.
    static void start(asio::any_io_executor executor, const std::shared_ptr<SqliteBatchedWrites>& writes,
                      SqliteBatchedWrites::Write write, std::optional<Outcome>& outcome) {
        asio::co_spawn(
            executor,
            [writes, write = std::move(write), &outcome]() -> asio::awaitable<void> {
                outcome = co_await writes->run("Failed to write", write);
            },
            asio::detached);
    }

    // Sets `queued` once every write started before on the (single-threaded) executor has been
    // queued: each queues itself before it first waits, and the executor runs them in order.
    static void mark_queued(asio::any_io_executor executor, std::atomic<bool>& queued) {
        asio::post(executor, [&queued] { queued = true; });
    }

    // A write that holds its commit until `queued`, so that the others queue behind it.
    static SqliteBatchedWrites::Write first_after(const std::atomic<bool>& queued) {
        return [&queued](drivers::SqliteConnection& db) {
            while (!queued) std::this_thread::sleep_for(1ms);
            return insert("first")(db);
        };
    }

    // Until every started write is done.
    static asio::awaitable<void> until_done(const std::vector<std::optional<Outcome>>& outcomes) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (const auto& outcome : outcomes) {
            while (!outcome) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
    }

    sentrel::testing::TempDir dir_;
};

// While the first write commits, the others queue without a connection of their own (the pool
// has one); the next batch commits all of them at once, and a refused row fails its own write only.
TEST_F(SqliteBatchedWritesTest, WritesQueuedDuringACommitCommitTogetherAndFailAlone) {
    with_pool(1, [&](const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto writes = std::make_shared<SqliteBatchedWrites>(pool);
        constexpr int writers = 8;
        std::atomic<bool> queued = false;
        std::vector<std::optional<Outcome>> outcomes(writers + 1);
        // The first write holds its commit until every other writer is queued behind it.
        start(executor, writes, first_after(queued), outcomes[writers]);
        for (int i = 0; i < writers; ++i) {
            // Two writers insert the same key: one of them is refused.
            start(executor, writes, insert(i == 1 ? "k0" : "k" + std::to_string(i)), outcomes[i]);
        }
        mark_queued(executor, queued);
        co_await until_done(outcomes);

        int refused = 0;
        for (const auto& outcome : outcomes) {
            if (!*outcome) {
                ++refused;
                EXPECT_EQ(outcome->error().message(), "UNIQUE constraint failed: t.k");
            }
        }
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(co_await count(pool), writers);  // "first" and seven distinct keys
    });
}

// A write whose failure ends the shared transaction undoes the batch: each write then runs
// again on its own, with its own outcome.
TEST_F(SqliteBatchedWritesTest, ABatchWhoseTransactionEndsRunsEachWriteAlone) {
    with_pool(2, [&](const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto writes = std::make_shared<SqliteBatchedWrites>(pool);
        int runs_in_a_transaction = 0;
        // Ends the transaction when it runs inside one, as an I/O error would.
        const SqliteBatchedWrites::Write ends_it = [&](drivers::SqliteConnection& db) -> Outcome {
            if (!db.in_transaction()) return {};
            ++runs_in_a_transaction;
            take(db.execute("ROLLBACK"));
            return std::unexpected(step_failure(drivers::SqlError{0, "the transaction ended"}));
        };
        std::atomic<bool> queued = false;
        std::vector<std::optional<Outcome>> outcomes(3);
        start(executor, writes, first_after(queued), outcomes[2]);
        start(executor, writes, insert("a"), outcomes[0]);
        start(executor, writes, ends_it, outcomes[1]);
        mark_queued(executor, queued);
        co_await until_done(outcomes);

        EXPECT_EQ(runs_in_a_transaction, 1);  // the two were batched
        for (const auto& outcome : outcomes) EXPECT_TRUE(outcome->has_value());
        EXPECT_EQ(co_await count(pool), 2);  // "first" and "a", once
    });
}

// No connection for the batch: every queued write fails with its own step and the pool's reason,
// and a later write leads again.
TEST_F(SqliteBatchedWritesTest, WritesFailWithTheirStepWhenNoConnectionCanBeHad) {
    with_pool(1, [&](const drivers::SqlitePool& pool) -> asio::awaitable<void> {
        auto writes = std::make_shared<SqliteBatchedWrites>(pool);
        {
            const auto held = take(co_await pool.acquire());
            EXPECT_EQ(sentrel::testing::failure_text(co_await writes->run("Failed to insert session", insert("a"))),
                      "Failed to insert session: the wait for a database connection timed out after 0.1 s");
        }
        EXPECT_TRUE((co_await writes->run("Failed to insert session", insert("b"))).has_value());
        EXPECT_EQ(co_await count(pool), 1);
    }, 100ms);
}

}  // namespace
}  // namespace sentrel::session
