#include "session/impls/sqlite_batched_writes.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::session {
namespace {

using sentrel::testing::take;
using namespace std::chrono_literals;

class SqliteBatchedWritesTest : public ::testing::Test {
protected:
    std::unique_ptr<SqliteConnection> open() {
        SqliteConnectOptions options;
        options.filename = (dir_.path() / "writes.db").string();
        options.create_if_missing = true;
        options.busy_timeout = 5s;
        return take(SqliteConnection::open(options));
    }

    // An insert of `key`; a key seen before is refused by the primary key.
    static SqliteBatchedWrites::Write insert(const std::string& key) {
        return [key](SqliteConnection& db) -> SqliteBatchedWrites::Outcome {
            auto statement = take(db.prepare("INSERT INTO t (k) VALUES (?)"));
            statement.bind_text(key);
            if (auto done = statement.execute(); !done) return std::unexpected(step_failure(done.error()));
            return {};
        };
    }
    static sentrel_client::error::AuthError step_failure(const SqlError& error) {
        return sentrel_client::error::AuthError::Generic(error.message);
    }

    std::int64_t count(SqliteConnection& db) {
        auto query = take(db.prepare("SELECT count(*) FROM t"));
        take(query.step());
        return take(query.column_int64(0));
    }

    sentrel::testing::TempDir dir_;
};

// Writers queue while the first one commits; the next leader commits all of them at once, and a
// refused row fails its own write only.
TEST_F(SqliteBatchedWritesTest, WritesQueuedDuringACommitCommitTogetherAndFailAlone) {
    auto setup = open();
    take(setup->execute("CREATE TABLE t (k TEXT PRIMARY KEY)"));
    SqliteBatchedWrites writes;

    constexpr int writers = 8;
    std::atomic<bool> leading = false;
    std::atomic<int> queued = 0;
    std::vector<SqliteBatchedWrites::Outcome> outcomes(writers);
    {
        // The first write holds its commit until every other writer is queued behind it.
        std::jthread first([&] {
            auto db = open();
            take(writes.run(*db, [&](SqliteConnection& connection) {
                leading = true;
                while (queued < writers) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);
                return insert("first")(connection);
            }));
        });
        while (!leading) std::this_thread::sleep_for(1ms);
        std::vector<std::jthread> threads;
        for (int i = 0; i < writers; ++i) {
            threads.emplace_back([&, i] {
                auto db = open();
                ++queued;
                // Two writers insert the same key: one of them is refused.
                outcomes[i] = writes.run(*db, insert(i == 1 ? "k0" : "k" + std::to_string(i)));
            });
        }
    }

    int refused = 0;
    for (const auto& outcome : outcomes) {
        if (!outcome) {
            ++refused;
            EXPECT_EQ(outcome.error().message(), "UNIQUE constraint failed: t.k");
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(count(*setup), writers);  // "first" and seven distinct keys
    EXPECT_FALSE(setup->in_transaction());
}

// A write whose failure ends the shared transaction undoes the batch: each write then runs
// again on its own, with its own outcome.
TEST_F(SqliteBatchedWritesTest, ABatchWhoseTransactionEndsRunsEachWriteAlone) {
    auto db = open();
    take(db->execute("CREATE TABLE t (k TEXT PRIMARY KEY)"));
    SqliteBatchedWrites writes;
    int runs_in_a_transaction = 0;
    // Ends the transaction when it runs inside one, as an I/O error would.
    const SqliteBatchedWrites::Write ends_it = [&](SqliteConnection& connection) -> SqliteBatchedWrites::Outcome {
        if (!connection.in_transaction()) return {};
        ++runs_in_a_transaction;
        take(connection.execute("ROLLBACK"));
        return std::unexpected(step_failure(SqlError{0, "the transaction ended"}));
    };

    std::atomic<bool> leading = false;
    std::atomic<int> queued = 0;
    std::vector<SqliteBatchedWrites::Outcome> outcomes(2);
    {
        std::jthread first([&] {
            auto own = open();
            take(writes.run(*own, [&](SqliteConnection& connection) {
                leading = true;
                while (queued < 2) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);
                return insert("first")(connection);
            }));
        });
        while (!leading) std::this_thread::sleep_for(1ms);
        const auto queue = [&](int index, const SqliteBatchedWrites::Write& write) {
            return std::jthread([&, index, write] {
                auto own = open();
                ++queued;
                outcomes[index] = writes.run(*own, write);
            });
        };
        const auto a = queue(0, insert("a"));
        const auto b = queue(1, ends_it);
    }
    EXPECT_EQ(runs_in_a_transaction, 1);  // the two were batched
    EXPECT_TRUE(outcomes[0].has_value());
    EXPECT_TRUE(outcomes[1].has_value());
    EXPECT_EQ(count(*db), 2);  // "first" and "a", once
    EXPECT_FALSE(db->in_transaction());
}

}  // namespace
}  // namespace sentrel::session
