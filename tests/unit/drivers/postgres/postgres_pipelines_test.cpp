// Statements run alone share lanes, one pooled connection each for the event loops that use it:
// each caller gets its own answer and failures stay with their statement, also when many loops
// share fewer connections; a statement the server cannot prepare is prepared again when asked
// again, a dead connection turns its statements away to a fresh one, statements queued at another
// loop's lane end at their own deadline, and callers waiting for a lease get the shared
// connection between statements.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "drivers/postgres/pool.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "support/at_once.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::testing {
namespace {

namespace asio = boost::asio;
using Answer = std::expected<drivers::PgResult, drivers::SqlError>;

// The first column shows whose answer this is, the second which server session gave it.
constexpr const char* doubled = "SELECT $1::bigint * 2, pg_backend_pid()";
// Prepares without trouble and, with 0 bound, fails when executed, with the server's division
// error.
constexpr const char* divided = "SELECT 1 / $1::bigint, pg_backend_pid()";
// Fails earlier than the division does: the unknown column is noticed during preparation, so no
// prepared statement comes into being.
constexpr const char* misspelt = "SELECT no_such_column, $1::bigint";

// One statement to run alone, with its bound value.
struct Ask {
    // Tests recognise a statement by comparing this pointer with the constants, so it has to be
    // the constant itself, not a copy of the text.
    const char* sql;
    std::int64_t value;
};

// What one event loop asks for, all at once, once `after` has passed.
struct LoopAsks {
    // The statements start together, so their order here is the order in which they are handed to
    // the pool, not one of waiting for answers.
    std::vector<Ask> asks;
    std::chrono::milliseconds after{0};
};

// The answers one event loop got, in the order of its asks, and how long they took.
struct LoopAnswers {
    std::vector<Answer> answers;
    std::chrono::steady_clock::duration took{};
};

// Each test opens its pool inside the coroutine and lets it go there, carrying out only the
// answers, which are checked afterwards on the test's own thread.
class PostgresPipelinesTest : public PostgresSchemaTest {
protected:
    // Five seconds leave room for the sleeping and locking tests; those about deadlines cut the
    // timeout to one second.
    drivers::PoolSettings settings(std::uint32_t max_connections) const {
        drivers::PoolSettings settings;
        settings.max_connections = max_connections;
        settings.operation_timeout = std::chrono::seconds(5);
        return settings;
    }

    // Runs every statement at once from one event loop; the answers come back in the same order.
    static asio::awaitable<std::vector<Answer>> all_at_once(const drivers::PostgresPool& pool, const std::vector<Ask>& asks) {
        // Made at full size before the first statement starts, so no parameter object moves while
        // its statement is under way. The vector lives in this frame until all_done() has
        // returned.
        std::vector<drivers::PgParams> params(asks.size());
        std::vector<Answer> answers;
        // Filled with an error beforehand, so a statement whose handler never ran shows up as a
        // failure and not as an empty success.
        for (std::size_t i = 0; i < asks.size(); ++i) answers.emplace_back(std::unexpected(drivers::SqlError{0, "not answered"}));
        AtOnce at_once(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < asks.size(); ++i) {
            params[i].int64(asks[i].value);
            // The index is captured by copy and picks the slot, so answers may arrive in any order
            // and still line up with their asks.
            at_once.start(pool.run_alone(asks[i].sql, params[i]), [&answers, i](Answer answer) {
                answers[i] = std::move(answer);
            });
        }
        // The handlers write into `answers` of this frame, so the coroutine must not return before
        // the last of them has run.
        co_await at_once.all_done();
        co_return answers;
    }

    // Runs the statements one after another, each once the one before is answered; the number of
    // wrong answers.
    static asio::awaitable<int> one_after_another(const drivers::PostgresPool& pool, int rounds, int& answered) {
        int wrong = 0;
        for (std::int64_t round = 0; round < rounds; ++round) {
            drivers::PgParams params;
            params.int64(round);
            const auto answer = co_await pool.run_alone(doubled, params);
            // An error counts as wrong too: column() then gives -1, which 2 * round, being zero or
            // more, never equals.
            if (column(answer, 0) != 2 * round) ++wrong;
            // Counts every answer, right or wrong, so that a caller sharing the counter among
            // several of these coroutines can watch their progress. A plain int will do as long as
            // they run on one event loop.
            ++answered;
        }
        co_return wrong;
    }

    // Runs each loop's statements from an event loop of its own (`loops`, which outlive the pool),
    // on a thread of its own, while the calling loop, the pool's, stays free.
    static asio::awaitable<std::vector<LoopAnswers>> from_loops(const drivers::PostgresPool& pool,
                                                               std::vector<asio::io_context>& loops,
                                                               const std::vector<LoopAsks>& asks) {
        // Sized before the threads start. Each thread writes its own element alone, so the
        // elements need no lock.
        std::vector<LoopAnswers> answers(asks.size());
        std::atomic<std::size_t> done = 0;
        // Declared after `answers` and `done`, hence destroyed first: a jthread joins on
        // destruction, so no thread outlives what it refers to, not even when an exception leaves
        // this coroutine.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < asks.size(); ++i) {
            // The index is copied, as the loop goes on changing its own while the thread runs.
            threads.emplace_back([&, i] {
                auto asked = asio::co_spawn(
                    loops[i],
                    [&]() -> asio::awaitable<void> {
                        asio::steady_timer after(co_await asio::this_coro::executor, asks[i].after);
                        co_await after.async_wait(asio::use_awaitable);
                        // Taken after the initial delay, so a loop that starts late is measured
                        // from its own start.
                        const auto started = std::chrono::steady_clock::now();
                        answers[i].answers = co_await all_at_once(pool, asks[i].asks);
                        answers[i].took = std::chrono::steady_clock::now() - started;
                    },
                    asio::use_future);
                // Returns when the loop has run out of work, by which time the coroutine has
                // finished, so the get() below does not wait.
                loops[i].run();
                asked.get();
                // Comes last: once the waiting coroutine sees the full count, every element of
                // `answers` has been written, and the atomic makes those writes visible to it.
                ++done;
            });
        }
        // Waits by timer instead of joining the threads, since a join would block the pool's loop,
        // on which tests also have their own timers, such as those that terminate a backend.
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (done < asks.size()) {
            poll.expires_after(std::chrono::milliseconds(10));
            co_await poll.async_wait(asio::use_awaitable);
        }
        co_return answers;
    }

    // Gives -1 for an error as well as for a value that is no integer. The tests expect doubled
    // values of zero or more, so a failed statement can't pass for a right answer.
    static std::int64_t column(const Answer& answer, int index) {
        return answer ? answer->int64(0, index).value_or(-1) : -1;
    }
};

TEST_F(PostgresPipelinesTest, StatementsOfOneLoopShareAConnectionAndEachGetsItsOwnAnswer) {
    std::vector<Ask> asks;
    // Every tenth statement, from 7 on, divides by zero: 4 failures among 40, spread between
    // statements that must still succeed. The others identify themselves, so i = 12 must come back
    // as 24.
    for (std::int64_t i = 0; i < 40; ++i) asks.push_back(i % 10 == 7 ? Ask{divided, 0} : Ask{doubled, i});
    std::size_t connections = 0;
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<Answer>> {
        // Up to four connections are allowed, so ending up with one shows that the loop's
        // statements shared it, not that the pool had no more to give.
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(4)));
        auto answers = co_await all_at_once(pool, asks);
        // Read inside the coroutine, while the pool still exists.
        connections = pool.size();
        co_return answers;
    });
    std::set<std::int64_t> backends;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (asks[i].sql == divided) {
            ASSERT_FALSE(answers[i].has_value()) << i;
            EXPECT_EQ(answers[i].error().code, drivers::sqlstate_code("22012")) << answers[i].error().message;
        } else {
            ASSERT_TRUE(answers[i].has_value()) << i << ": " << answers[i].error().message;
            EXPECT_EQ(column(answers[i], 0), 2 * asks[i].value);
            backends.insert(column(answers[i], 1));
        }
    }
    EXPECT_EQ(backends.size(), 1u);
    EXPECT_EQ(connections, 1u);
}

TEST_F(PostgresPipelinesTest, StatementsOfManyLoopsShareFewerConnectionsAndEachGetsItsOwnAnswer) {
    constexpr std::size_t loop_count = 6;
    std::vector<LoopAsks> asks(loop_count);
    for (std::size_t loop = 0; loop < loop_count; ++loop) {
        for (std::int64_t i = 0; i < 40; ++i) {
            // The loop's number is part of the value, so an answer that went to the wrong loop is
            // noticed: loop 2 with i = 5 binds 2005 and must get 4010.
            const std::int64_t value = 1000 * static_cast<std::int64_t>(loop) + i;
            asks[loop].asks.push_back(i % 10 == 3 ? Ask{divided, 0} : Ask{doubled, value});
        }
    }
    // Declared outside the coroutine so that the event loops are still there when the pool, a
    // local of the coroutine, is destroyed.
    std::vector<asio::io_context> loops(loop_count);
    std::size_t connections = 0;
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<LoopAnswers>> {
        // Two connections for six loops, so at least some loops have to share one.
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(2)));
        auto answers = co_await from_loops(pool, loops, asks);
        connections = pool.size();
        co_return answers;
    });
    std::set<std::int64_t> backends;
    for (std::size_t loop = 0; loop < loop_count; ++loop) {
        for (std::size_t i = 0; i < asks[loop].asks.size(); ++i) {
            const auto& ask = asks[loop].asks[i];
            const auto& answer = answers[loop].answers[i];
            if (ask.sql == divided) {
                ASSERT_FALSE(answer.has_value()) << loop << "/" << i;
                EXPECT_EQ(answer.error().code, drivers::sqlstate_code("22012")) << answer.error().message;
            } else {
                ASSERT_TRUE(answer.has_value()) << loop << "/" << i << ": " << answer.error().message;
                EXPECT_EQ(column(answer, 0), 2 * ask.value) << loop << "/" << i;
                backends.insert(column(answer, 1));
            }
        }
    }
    // An upper bound only: how the loops spread over the two connections is left open.
    EXPECT_LE(backends.size(), 2u);
    EXPECT_LE(connections, 2u);
}

// The server ends the session of the one connection that three loops share while one loop's
// statement runs: only that statement fails, and every other one gets its answer.
TEST_F(PostgresPipelinesTest, ATerminatedBackendOfASharedLaneFailsOnlyTheStatementItRan) {
    // The odd length makes this text recognisable in pg_stat_activity. It differs from the one in
    // the similar test below, so neither test ends the other's session if both run at the same
    // time.
    constexpr const char* sleeping = "SELECT $1::bigint, pg_backend_pid() FROM pg_sleep(2.0124)";
    std::vector<LoopAsks> asks(3);
    for (auto& loop : asks) {
        for (std::int64_t i = 0; i < 20; ++i) loop.asks.push_back(Ask{doubled, i});
    }
    // Placed sixth in the middle loop, so that loop has statements both ahead of the sleeping one
    // and behind it.
    asks[1].asks.insert(asks[1].asks.begin() + 5, Ask{sleeping, 1});
    std::vector<asio::io_context> loops(asks.size());
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<LoopAnswers>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(1)));
        // Fires at 300 ms, well within the sleep of about two seconds. The timer belongs to the
        // pool's loop, which from_loops() leaves free.
        asio::steady_timer terminate(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        terminate.async_wait([&](boost::system::error_code) {
            // The pattern also occurs in this query's own text, so the condition on
            // pg_backend_pid() keeps it from ending its own session.
            sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(2.0124)' "
                "AND pid <> pg_backend_pid()");
        });
        co_return co_await from_loops(pool, loops, asks);
    });
    for (std::size_t loop = 0; loop < asks.size(); ++loop) {
        for (std::size_t i = 0; i < asks[loop].asks.size(); ++i) {
            const auto& answer = answers[loop].answers[i];
            if (asks[loop].asks[i].sql == sleeping) {
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error().code, drivers::sqlstate_code("57P01")) << answer.error().message;
            } else {
                // With a pool of one, the statements still waiting when the session ended can be
                // answered only after a new connection has taken its place.
                ASSERT_TRUE(answer.has_value()) << loop << "/" << i << ": " << answer.error().message;
                EXPECT_EQ(column(answer, 0), 2 * asks[loop].asks[i].value);
            }
        }
    }
}

// Statements handed over to another loop's lane, queued there behind one the backend does not
// answer, fail at their own deadline.
TEST_F(PostgresPipelinesTest, StatementsQueuedAtAnotherLoopsLaneFailAtTheirDeadline) {
    constexpr const char* sleeping = "SELECT $1::bigint, pg_backend_pid() FROM pg_sleep(5)";
    // The second loop starts 200 ms later, when the sleeping statement already occupies the sole
    // connection, so its ten statements have to queue behind that one.
    const std::vector<LoopAsks> asks{{{{sleeping, 1}}, std::chrono::milliseconds(0)},
                                     {std::vector<Ask>(10, Ask{doubled, 2}), std::chrono::milliseconds(200)}};
    auto limits = settings(1);
    limits.operation_timeout = std::chrono::seconds(1);
    std::vector<asio::io_context> loops(asks.size());
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<LoopAnswers>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, limits));
        co_return co_await from_loops(pool, loops, asks);
    });
    for (const auto& loop : answers) {
        for (const auto& answer : loop.answers) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().message, "the wait for the PostgreSQL server timed out after 1 s");
        }
        // Each loop is timed from its own start, so both should take about one second although
        // they end some 200 ms apart. Waiting for the sleep to finish would take either of them
        // beyond four seconds.
        EXPECT_LT(loop.took, std::chrono::milliseconds(1500));
    }
    EXPECT_GE(answers[0].took, std::chrono::milliseconds(1000));
}

TEST_F(PostgresPipelinesTest, AStatementThatCannotBePreparedFailsAloneAndIsPreparedAgainWhenAskedAgain) {
    std::vector<Ask> asks;
    // The faulty statement sits among good ones of another text, so there are statements before
    // and after it that could be affected.
    for (std::int64_t i = 0; i < 20; ++i) asks.push_back(i == 5 ? Ask{misspelt, i} : Ask{doubled, i});
    const std::vector<Ask> again{{misspelt, 1}, {doubled, 21}};
    const auto [first, second] = run_coroutine([&]() -> asio::awaitable<std::pair<std::vector<Answer>, std::vector<Answer>>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(1)));
        auto first = co_await all_at_once(pool, asks);
        // The second batch starts when the whole first one is answered, so it meets what the first
        // left behind in the session.
        co_return std::pair(std::move(first), co_await all_at_once(pool, again));
    });
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (i == 5) {
            ASSERT_FALSE(first[i].has_value());
            EXPECT_NE(first[i].error().message.find("no_such_column"), std::string::npos) << first[i].error().message;
        } else {
            ASSERT_TRUE(first[i].has_value()) << i << ": " << first[i].error().message;
            EXPECT_EQ(column(first[i], 0), 2 * asks[i].value);
        }
    }
    ASSERT_FALSE(second[0].has_value());
    // The error must again name the column. If the failed preparation had been taken for a
    // success, the server would complain of an unknown statement name instead.
    EXPECT_NE(second[0].error().message.find("no_such_column"), std::string::npos) << second[0].error().message;
    ASSERT_TRUE(second[1].has_value()) << second[1].error().message;
    EXPECT_EQ(column(second[1], 0), 42);
    // The same backend as before: a failed preparation does not cost the pool its connection.
    EXPECT_EQ(column(second[1], 1), column(first[0], 1));
}

// Statements of a text whose preparation is in flight must not run the name it was to have.
TEST_F(PostgresPipelinesTest, StatementsBehindAFailedPreparationOfTheirTextGetTheirOwnAnswers) {
    std::vector<Ask> asks;
    // Ten of the 30 are misspelt, at 1, 4, 7 and so on. As all start at once, later ones can be
    // queued before the server has refused the first preparation of their text.
    for (std::int64_t i = 0; i < 30; ++i) asks.push_back(i % 3 == 1 ? Ask{misspelt, i} : Ask{doubled, i});
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<Answer>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(1)));
        co_return co_await all_at_once(pool, asks);
    });
    for (std::size_t i = 0; i < asks.size(); ++i) {
        if (asks[i].sql == misspelt) {
            ASSERT_FALSE(answers[i].has_value()) << i;
            // Each one has to fail for its own reason, the missing column, and not because it ran
            // under a statement name that was never created.
            EXPECT_NE(answers[i].error().message.find("no_such_column"), std::string::npos)
                << i << ": " << answers[i].error().message;
        } else {
            ASSERT_TRUE(answers[i].has_value()) << i << ": " << answers[i].error().message;
            EXPECT_EQ(column(answers[i], 0), 2 * asks[i].value);
        }
    }
}

// A preparation that times out while another session locks the table: the statements of its text
// behind it time out on their own, or run once the lock is gone.
TEST_F(PostgresPipelinesTest, APreparationThatTimesOutFailsOnlyTheStatementsThatTimedOut) {
    sql("CREATE TABLE numbers (n bigint)");
    sql("INSERT INTO numbers VALUES (3)");
    // Reading the table needs a lock that conflicts with ACCESS EXCLUSIVE, and the server takes it
    // while analysing the text, so the preparation itself has to wait.
    constexpr const char* locked = "SELECT n * $1::bigint FROM numbers";
    std::vector<Ask> asks;
    for (std::int64_t i = 0; i < 60; ++i) asks.push_back(Ask{locked, i});
    int timed_out = 0;
    // The suffix on the pool's URL decodes to " -cstatement_timeout=30" and continues the value of
    // its last parameter, so it relies on connection_url ending with the server options.
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<Answer>> {
        // Each statement of the pool's sessions may wait 30 ms for the lock.
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url + "%20-cstatement_timeout%3D30",
                                                           settings(1)));
        // Opened with the plain URL, so the 30 ms limit does not apply to the session that holds
        // the lock.
        auto holder = take(drivers::PostgresConnection::open(params().connection_url, std::chrono::seconds(5)));
        (void)take(holder->execute("BEGIN"));
        (void)take(holder->execute("LOCK TABLE numbers IN ACCESS EXCLUSIVE MODE"));
        const auto executor = co_await asio::this_coro::executor;
        // 200 ms of lock against 30 ms for each statement leaves time for several to time out in
        // turn before the COMMIT lets the rest through.
        asio::steady_timer unlock(executor, std::chrono::milliseconds(200));
        unlock.async_wait([&](boost::system::error_code) { (void)holder->execute("COMMIT"); });
        auto answers = co_await all_at_once(pool, asks);
        // Asked again once every answer is in: prepared anew.
        co_await unlock.async_wait(asio::as_tuple(asio::use_awaitable));
        // The wait on the unlock timer puts this run after the lock's release even if all answers
        // came early, so it has to succeed, as the last assertion demands.
        answers.push_back(co_await pool.run_alone(locked, drivers::PgParams().int64(5)));
        co_return answers;
    });
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // There is one answer more than there are asks: index 60 is the extra run, which bound 5
        // and must give 15.
        const std::int64_t value = i < asks.size() ? asks[i].value : 5;
        if (answers[i]) {
            EXPECT_EQ(column(answers[i], 0), 3 * value) << i;
        } else {
            ++timed_out;
            // The server's code for a cancelled statement, which is how statement_timeout ends
            // one. Any other error would mean a statement suffered for another's failure.
            EXPECT_EQ(answers[i].error().code, drivers::sqlstate_code("57014")) << i << ": " << answers[i].error().message;
            EXPECT_NE(answers[i].error().message, "") << i;
        }
    }
    // Without at least one timeout the lock would not have been in the way, and the test would
    // have shown nothing.
    EXPECT_GT(timed_out, 0);
    ASSERT_TRUE(answers.back().has_value()) << answers.back().error().message;
}

// The server ends the session while a statement runs: that statement fails with the server's
// reason, and those queued behind it, which never ran, run on a fresh connection.
TEST_F(PostgresPipelinesTest, StatementsBehindATerminatedStatementRunOnAFreshConnection) {
    constexpr const char* sleeping = "SELECT $1::bigint, pg_backend_pid() FROM pg_sleep(2.0123)";
    // The sleeping statement goes first, so the 20 others are behind it when its session is ended.
    std::vector<Ask> asks{{sleeping, 1}};
    for (std::int64_t i = 0; i < 20; ++i) asks.push_back(Ask{doubled, i});
    const auto answers = run_coroutine([&]() -> asio::awaitable<std::vector<Answer>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(1)));
        asio::steady_timer terminate(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        terminate.async_wait([&](boost::system::error_code) {
            sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(2.0123)' "
                "AND pid <> pg_backend_pid()");
        });
        co_return co_await all_at_once(pool, asks);
    });
    ASSERT_FALSE(answers[0].has_value());
    EXPECT_EQ(answers[0].error().code, drivers::sqlstate_code("57P01")) << answers[0].error().message;
    // Starts at 1 because index 0 is the terminated statement. Being answered at all means that
    // the others moved to a new session, as the pool has just one connection.
    for (std::size_t i = 1; i < asks.size(); ++i) {
        ASSERT_TRUE(answers[i].has_value()) << i << ": " << answers[i].error().message;
        EXPECT_EQ(column(answers[i], 0), 2 * asks[i].value);
    }
}

// A backend that does not answer holds the statements in flight until the first one's deadline:
// they all fail as timed out, and the next statement runs on a fresh connection.
TEST_F(PostgresPipelinesTest, StatementsInFlightOnAStalledBackendFailAtTheirDeadline) {
    constexpr const char* sleeping = "SELECT $1::bigint, pg_backend_pid() FROM pg_sleep(5)";
    std::vector<Ask> asks{{sleeping, 1}};
    for (std::int64_t i = 0; i < 10; ++i) asks.push_back(Ask{doubled, i});
    // One second against a sleep of five: the deadline always comes first.
    auto limits = settings(1);
    limits.operation_timeout = std::chrono::seconds(1);
    std::chrono::steady_clock::duration took{};
    const auto [answers, next] = run_coroutine([&]() -> asio::awaitable<std::pair<std::vector<Answer>, Answer>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, limits));
        drivers::PgParams params;
        params.int64(21);
        // Makes the pool open its connection before the clock starts, and records which backend it
        // was, for the comparison at the end.
        auto before = co_await pool.run_alone(doubled, params);
        const auto started = std::chrono::steady_clock::now();
        auto answers = co_await all_at_once(pool, asks);
        took = std::chrono::steady_clock::now() - started;
        // Travels out at the back of the vector. The loop below runs over the asks alone, so this
        // successful answer is not taken for one that should have timed out.
        answers.push_back(std::move(before));
        co_return std::pair(std::move(answers), co_await pool.run_alone(doubled, params));
    });
    for (std::size_t i = 0; i < asks.size(); ++i) {
        ASSERT_FALSE(answers[i].has_value()) << i;
        // Applies to the doubled statements too: quick as they are, the server answers in order,
        // so none gets a result before the sleep ends.
        EXPECT_EQ(answers[i].error().message, "the wait for the PostgreSQL server timed out after 1 s") << i;
    }
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(column(next, 0), 42);
    // Another backend, so the stalled connection was not used again, although its sleep would have
    // ended in time.
    EXPECT_NE(column(next, 1), column(answers.back(), 1));
}

TEST_F(PostgresPipelinesTest, ATerminatedBackendTurnsItsStatementsAwayToAFreshConnection) {
    const std::vector<Ask> asks(10, Ask{doubled, 4});
    const auto [before, after] = run_coroutine([&]() -> asio::awaitable<std::pair<Answer, std::vector<Answer>>> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(1)));
        drivers::PgParams params;
        params.int64(1);
        // Opens the sole connection, whose pid the next line needs. It becomes idle again before
        // its backend is ended.
        auto before = co_await pool.run_alone(doubled, params);
        // Waits up to 5000 ms for the backend to be gone, so the batch below starts with a pool
        // whose connection is already dead at the server.
        sql(fmt::format("SELECT pg_terminate_backend({}, 5000)", column(before, 1)));
        co_return std::pair(std::move(before), co_await all_at_once(pool, asks));
    });
    ASSERT_TRUE(before.has_value()) << before.error().message;
    for (const auto& answer : after) {
        // No statement may fail: none had reached a living backend, so each can run elsewhere
        // without the risk of running twice.
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(column(answer, 0), 8);
        EXPECT_NE(column(answer, 1), column(before, 1));
    }
}

TEST_F(PostgresPipelinesTest, CallersWaitingForALeaseGetTheConnectionBetweenStatements) {
    constexpr int loopers = 8;
    constexpr int rounds = 200;
    int wrong_answers = 0;
    // Starts as a failure text, so the test cannot pass without the lease having been tried.
    std::string lease_failure = "the lease was never tried";
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings(1)));
        AtOnce at_once(co_await asio::this_coro::executor);
        int answered = 0;
        for (int looper = 0; looper < loopers; ++looper) {
            // The eight coroutines run 1600 statements in all. They share `answered` and
            // `wrong_answers` without a lock because they and their handlers run on one event
            // loop.
            at_once.start(one_after_another(pool, rounds, answered), [&](int wrong) { wrong_answers += wrong; });
        }
        // A lease asked for while the statements keep coming.
        while (answered < 50) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // About 50 of the 1600 statements are answered by now, so the sole connection stays in
        // demand. If they kept it to themselves, this acquire would run into the five-second
        // timeout.
        auto lease = co_await pool.acquire();
        if (lease) {
            // Running on the moved lease has to give the connection back when the work ends: the
            // variable itself lives on past all_done(), while the remaining statements still need
            // that connection.
            const auto ran = co_await std::move(*lease).run([](drivers::PostgresConnection& db) { return db.execute("SELECT 1"); });
            lease_failure = ran ? "" : ran.error().message;
        } else {
            lease_failure = lease.error().message;
        }
        // The coroutines refer to the pool and to `answered` in this frame, so it must stay until
        // they are done, also when the lease failed.
        co_await at_once.all_done();
    });
    EXPECT_EQ(lease_failure, "");
    EXPECT_EQ(wrong_answers, 0);
}

}  // namespace
}  // namespace sentrel::testing
