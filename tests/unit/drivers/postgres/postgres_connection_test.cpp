// The PostgreSQL connection against the test server: statements prepared once per connection,
// the server's errors passed on unchanged, and the cheap test for a broken connection.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/postgres/connection.hpp"
#include "drivers/postgres/pool.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "runtime/operation_deadline.hpp"
#include "support/run_coroutine.hpp"
#include "support/silent_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace sentrel::testing {
namespace {

namespace asio = boost::asio;

// A server that takes the connection and never answers: the handshake gives up at the
// operation's deadline, to the millisecond, rather than at libpq's whole seconds (two at least).
TEST(PostgresConnectDeadline, AHandshakeThatGetsNoAnswerEndsAtTheOperationDeadline) {
    // A port of 0 would mean there is nothing to connect to, and the attempt could then fail at
    // once for another reason than the deadline, so the test stops there.
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const auto started = std::chrono::steady_clock::now();
    // The deadline is not passed to open(); it applies by being alive in this scope, so it must be
    // constructed before the call and outlive it. Counting from `started` puts the deadline and
    // the measured time on the same origin.
    const runtime::OperationDeadline deadline(started + std::chrono::milliseconds(300), std::chrono::seconds(1));
    // The connect timeout of 30 s lies far beyond the 300 ms deadline, so an end within the bounds
    // below can come only from the deadline.
    const auto opened = drivers::PostgresConnection::open(
        fmt::format("postgres://u:p@127.0.0.1:{}/db", silent.port()), std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "connecting to the PostgreSQL server failed: timeout expired");
    // The lower bound catches giving up early. The upper one lies below the two seconds libpq
    // would take at the least, so a wait rounded to whole seconds fails here.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(800));
}

// Holds one connection opened directly, without a pool, so a test sees the same server session,
// with its prepared statements and transaction state, from start to end.
class PostgresConnectionTest : public PostgresSchemaTest {
protected:
    void SetUp() override {
        PostgresSchemaTest::SetUp();
        // A skip or a fatal failure in the base SetUp() returns from that function alone, so
        // without this check the code below would go on to connect.
        if (IsSkipped() || HasFatalFailure()) return;
        connection_ = open_connection();
        run("CREATE TABLE items (id BIGINT PRIMARY KEY, name TEXT NOT NULL)");
    }

    void TearDown() override {
        // The session ends before the base class cleans up, so a transaction that a failed test
        // left open cannot hold locks during that cleanup. The pointer may be null here, as
        // TearDown() also runs when SetUp() returned early.
        connection_.reset();
        PostgresSchemaTest::TearDown();
    }

    // Throws instead of asserting, because the ASSERT macros work only in functions that return
    // void.
    std::unique_ptr<drivers::PostgresConnection> open_connection() {
        auto opened = drivers::PostgresConnection::open(params().connection_url, std::chrono::seconds(5));
        if (!opened) throw std::runtime_error(opened.error().message);
        return std::move(*opened);
    }

    // Any error throws with the statement's text in front, so tests that expect a failure call
    // connection_->execute() themselves and inspect the result.
    drivers::PgResult run(const std::string& sql, const drivers::PgParams& params = {}) {
        auto result = connection_->execute(sql, params);
        if (!result) throw std::runtime_error(sql + ": " + result.error().message);
        return std::move(*result);
    }

    // A wrong row count is recorded without ending the test. A value that is not text comes back
    // as a marker, which then fails the caller's comparison.
    std::string single_text(const std::string& sql, const drivers::PgParams& params) {
        auto result = run(sql, params);
        EXPECT_EQ(result.rows(), 1) << sql;
        return result.text(0, 0).value_or("<not text>");
    }

    // The statements this connection has prepared on the server.
    std::int64_t prepared_count() {
        // The view lists the statements of the asking session alone. The counts expected below
        // leave out this query and others without parameters, such as the CREATE TABLE of SetUp().
        // The fallback of -1 matches no expected count.
        return run("SELECT count(*) FROM pg_prepared_statements").int64(0, 0).value_or(-1);
    }

    std::unique_ptr<drivers::PostgresConnection> connection_;
};

// Tests also tell these two apart by comparing the pointers, so pass the constants themselves and
// not copies of their text.
constexpr const char* insert_item = "INSERT INTO items (id, name) VALUES ($1, $2)";
constexpr const char* item_name = "SELECT name FROM items WHERE id = $1";

TEST_F(PostgresConnectionTest, RepeatedStatementIsPreparedOnceAndBindsEachRunsValues) {
    // The lookups run in the opposite order to the inserts, so a value left over from an earlier
    // run would give the wrong name.
    for (int id = 1; id <= 20; ++id) run(insert_item, drivers::PgParams().int64(id).text(fmt::format("item {}", id)));
    for (int id = 20; id >= 1; --id) EXPECT_EQ(single_text(item_name, drivers::PgParams().int64(id)), fmt::format("item {}", id));
    EXPECT_EQ(run(item_name, drivers::PgParams().int64(21)).rows(), 0);
    // 41 runs, 20 inserts and 21 lookups, leave two statements: one for each text.
    EXPECT_EQ(prepared_count(), 2);
}

TEST_F(PostgresConnectionTest, QuestionMarkPlaceholdersAreNumberedOnceAndQuotedOnesStayText) {
    // Of the four question marks, the quoted one and the one in the trailing comment stay text;
    // the other two become $1 and $2. For the row "one" the concatenation therefore gives "one?".
    constexpr const char* marked = "SELECT name || '?' FROM items WHERE id = ? AND name <> ? -- or ?";
    run("INSERT INTO items (id, name) VALUES (?, ?)", drivers::PgParams().int64(1).text("one"));
    for (int run_count = 0; run_count < 3; ++run_count) {
        EXPECT_EQ(single_text(marked, drivers::PgParams().int64(1).text("two")), "one?");
    }
    // The insert and the marked query; running the latter three times adds nothing.
    EXPECT_EQ(prepared_count(), 2);
    // Beyond the statement cache the text goes out unprepared, numbered the same way.
    for (int k = 0; k < static_cast<int>(drivers::PgStatementNames::capacity); ++k) {
        // Each k makes a different text. Two texts are cached already, so a loop over the full
        // capacity fills the cache and runs past its end.
        run(fmt::format("SELECT ?::bigint + {}", k), drivers::PgParams().int64(1));
    }
    // The values go by position: the first mark takes "!" and the second the id, the other way
    // round from the query above.
    EXPECT_EQ(single_text("SELECT name || ? FROM items WHERE id = ?", drivers::PgParams().text("!").int64(1)), "one!");
}

TEST_F(PostgresConnectionTest, SameTextBoundWithOtherTypesIsAnotherStatement) {
    // The placeholder has no cast, so the server reports the type that the client declared for the
    // bound value.
    constexpr const char* type_of = "SELECT pg_typeof($1)::text";
    EXPECT_EQ(single_text(type_of, drivers::PgParams().text("5")), "text");
    EXPECT_EQ(single_text(type_of, drivers::PgParams().int64(5)), "bigint");
    EXPECT_EQ(single_text(type_of, drivers::PgParams().boolean(true)), "boolean");
    EXPECT_EQ(single_text(type_of, drivers::PgParams().text("5")), "text");
    // Four runs but three statements: the last one binds text again and finds the statement of the
    // first. The parameter types are thus part of what identifies a cached statement, along with
    // its text.
    EXPECT_EQ(prepared_count(), 3);
}

TEST_F(PostgresConnectionTest, TextsBeyondTheCacheRunUnpreparedAndTheCachedOnesStayValid) {
    // The number k is written into the text instead of being bound, so every k is a statement of
    // its own. With 1000 bound, k = 3 gives "1003".
    const auto plus = [](std::int64_t k) { return fmt::format("SELECT ($1::bigint + {})::text", k); };
    const auto texts = static_cast<std::int64_t>(drivers::PgStatementNames::capacity) + 20;
    for (std::int64_t k = 0; k < texts; ++k) EXPECT_EQ(single_text(plus(k), drivers::PgParams().int64(1000)), std::to_string(1000 + k));
    // Steps of seven reach cached texts, starting at k = 0, as well as some of the last 20, which
    // found the cache full. With -5 bound, k = 7 gives "2".
    for (std::int64_t k = 0; k < texts; k += 7) EXPECT_EQ(single_text(plus(k), drivers::PgParams().int64(-5)), std::to_string(k - 5));
    // Exactly the capacity: the 20 texts beyond it left no statement on the server.
    EXPECT_EQ(prepared_count(), static_cast<std::int64_t>(drivers::PgStatementNames::capacity));
}

TEST_F(PostgresConnectionTest, StatementThatFailsToPrepareReportsTheServersErrorEachTime) {
    // The second attempt must meet the same syntax error. Had the first been recorded as prepared,
    // the server would instead complain of a statement name it does not know.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = connection_->execute("SELEC name FROM items WHERE id = $1", drivers::PgParams().int64(1));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, drivers::sqlstate_code("42601"));
        EXPECT_EQ(result.error().message, "syntax error at or near \"SELEC\"");
    }
    auto missing = connection_->execute("SELECT name FROM no_such_table WHERE id = $1", drivers::PgParams().int64(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "relation \"no_such_table\" does not exist");
    // Outside a transaction block a failed statement leaves the session idle, so the connection
    // stays usable, as the insert and the lookup below confirm.
    EXPECT_FALSE(connection_->is_broken());
    EXPECT_EQ(prepared_count(), 0);
    run(insert_item, drivers::PgParams().int64(1).text("one"));
    EXPECT_EQ(single_text(item_name, drivers::PgParams().int64(1)), "one");
}

TEST_F(PostgresConnectionTest, PrepareInsideAFailedTransactionFailsAndIsRecordedNowhere) {
    run("BEGIN");
    // Prepares the insert within the transaction. In PostgreSQL a prepared statement belongs to
    // the session and is not undone by ROLLBACK, while the row is.
    run(insert_item, drivers::PgParams().int64(1).text("prepared inside"));
    EXPECT_FALSE(connection_->execute("SELECT 1 / 0"));
    // The two texts take different paths to the same error: the lookup is new and fails while
    // being prepared, the insert is already prepared and fails when executed.
    for (const char* sql : {item_name, insert_item}) {
        drivers::PgParams params;
        params.int64(2);
        // Compares pointers, which works because the list holds the constants themselves. The
        // insert needs a second value, the lookup does not.
        if (sql == insert_item) params.text("two");
        auto refused = connection_->execute(sql, params);
        ASSERT_FALSE(refused) << sql;
        EXPECT_EQ(refused.error().code, drivers::sqlstate_code("25P02"));
        EXPECT_EQ(refused.error().message, "current transaction is aborted, commands ignored until end of transaction block");
    }
    // A transaction left open, failed or not, counts as broken until it is ended.
    EXPECT_TRUE(connection_->is_broken());
    run("ROLLBACK");
    EXPECT_FALSE(connection_->is_broken());
    // The insert prepared before the failure survives the rollback; the lookup prepares now.
    run(insert_item, drivers::PgParams().int64(2).text("two"));
    EXPECT_EQ(single_text(item_name, drivers::PgParams().int64(2)), "two");
    EXPECT_EQ(run(item_name, drivers::PgParams().int64(1)).rows(), 0);
    // The insert from inside the transaction and the lookup prepared after it. If the refused
    // lookup had been recorded, the run above would have used a name the server never created.
    EXPECT_EQ(prepared_count(), 2);
}

TEST_F(PostgresConnectionTest, UniqueViolationReportsItsSqlstateOnEveryRun) {
    run(insert_item, drivers::PgParams().int64(1).text("one"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Takes the way through prepare() and the bind calls, which the other tests leave to
        // execute(). The second round repeats the violation on a statement that is already
        // prepared.
        auto statement = connection_->prepare(insert_item);
        ASSERT_TRUE(statement);
        statement->bind_int64(1).bind_text("again");
        auto duplicate = statement->execute();
        ASSERT_FALSE(duplicate);
        EXPECT_TRUE(drivers::PgStatement::is_unique_violation(duplicate.error()));
        EXPECT_EQ(duplicate.error().message, "duplicate key value violates unique constraint \"items_pkey\"");
    }
    EXPECT_EQ(single_text(item_name, drivers::PgParams().int64(1)), "one");
}

TEST_F(PostgresConnectionTest, SchemaChangeAfterPrepareIsPreparedAgain) {
    // The star makes the result's columns follow the table, so altering the table changes the
    // result type of the prepared statement, which the server refuses to run as it is.
    constexpr const char* whole_item = "SELECT * FROM items WHERE id = $1";
    run(insert_item, drivers::PgParams().int64(1).text("one"));
    EXPECT_EQ(run(whole_item, drivers::PgParams().int64(1)).rows(), 1);

    run("ALTER TABLE items ADD COLUMN colour TEXT NOT NULL DEFAULT 'red'");
    // Outside a transaction the connection can prepare the text again and repeat it, so the caller
    // sees the new column, at index 2, and no error.
    auto widened = run(whole_item, drivers::PgParams().int64(1));
    ASSERT_EQ(widened.rows(), 1);
    EXPECT_EQ(widened.text(0, 2).value_or(""), "red");

    // Inside a transaction the error stands, and the run after it prepares afresh.
    run("ALTER TABLE items DROP COLUMN colour");
    run("BEGIN");
    // Here the error has already aborted the transaction, so nothing could be repeated before the
    // ROLLBACK, and the caller gets the server's message.
    auto refused = connection_->execute(whole_item, drivers::PgParams().int64(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cached plan must not change result type");
    run("ROLLBACK");
    auto narrowed = run(whole_item, drivers::PgParams().int64(1));
    ASSERT_EQ(narrowed.rows(), 1);
    EXPECT_EQ(narrowed.text(0, 1).value_or(""), "one");
}

TEST_F(PostgresConnectionTest, BrokenAfterItsBackendIsTerminatedOrATransactionIsLeftOpen) {
    EXPECT_FALSE(connection_->is_broken());
    run("BEGIN");
    EXPECT_TRUE(connection_->is_broken());
    EXPECT_FALSE(connection_->is_alive());
    run("COMMIT");
    EXPECT_FALSE(connection_->is_broken());
    EXPECT_TRUE(connection_->is_alive());

    run(insert_item, drivers::PgParams().int64(1).text("one"));
    const auto pid = run("SELECT pg_backend_pid()").int64(0, 0).value_or(0);
    auto other = open_connection();
    // Sent from a second session, since a session that ends itself could not report back. The
    // server waits up to 5000 ms for the backend to be gone, so the statement below meets a closed
    // session.
    auto terminated = other->execute(fmt::format("SELECT pg_terminate_backend({}, 5000)", pid));
    ASSERT_TRUE(terminated) << terminated.error().message;
    EXPECT_FALSE(connection_->is_broken());  // nothing has told the client yet
    EXPECT_FALSE(connection_->execute(item_name, drivers::PgParams().int64(1)));
    // The failed exchange is what told the client: is_broken() goes by what the client already
    // knows and asks the server nothing.
    EXPECT_TRUE(connection_->is_broken());
    EXPECT_FALSE(connection_->is_alive());
}

// On an event loop the probe goes out with the work's first command; a backend that ended
// meanwhile fails the probe and the work runs again on a fresh connection.
TEST_F(PostgresConnectionTest, APooledConnectionWhoseBackendEndedIsReplacedUnseenByTheWork) {
    drivers::PoolSettings settings;
    // With a single slot the second acquire must deal with the connection whose backend was ended;
    // a larger pool could sidestep it with another.
    settings.max_connections = 1;
    std::string failure;
    // Since the work may run a second time, it just reports a pid, or 0 on failure, and keeps the
    // error text for the assertion's message.
    auto backend_pid = [&](drivers::PostgresConnection& db) -> std::int64_t {
        auto result = db.execute("SELECT pg_backend_pid()");
        if (!result) failure = result.error().message;
        return result ? result->int64(0, 0).value_or(0) : 0;
    };
    const auto [first, second] = run_coroutine([&]() -> boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> {
        auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings));
        // The lease is a temporary that ends with this statement, so the sole connection is back
        // in the pool before its backend is terminated.
        const auto first = co_await take(co_await pool.acquire()).run(backend_pid);
        auto terminated = connection_->execute(fmt::format("SELECT pg_terminate_backend({}, 5000)", first));
        if (!terminated) throw std::runtime_error(terminated.error().message);
        const auto second = co_await take(co_await pool.acquire()).run(backend_pid);
        co_return std::pair(first, second);
    });
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0) << failure;
    EXPECT_NE(first, second);
}

// The operation's deadline covers the wait for the pool and the statement together; the
// connection that timed out is closed, and the next operation gets a fresh one.
TEST_F(PostgresConnectionTest, TheWaitForAConnectionAndTheStatementShareOneDeadline) {
    using std::chrono::milliseconds;
    drivers::PoolSettings settings;
    settings.max_connections = 1;
    settings.operation_timeout = std::chrono::seconds(1);
    std::string failure;
    std::chrono::steady_clock::duration took{};
    std::int64_t first_backend = 0;
    std::int64_t next_backend = 0;
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, settings));
        const auto backend = [](drivers::PostgresConnection& db) { return db.execute("SELECT pg_backend_pid()::bigint"); };
        // Held through a pointer so that the coroutine below can end the lease by resetting it at
        // 600 ms. The acquire further down then has about 400 ms of its one second left for the
        // statement.
        auto holder = std::make_unique<drivers::Lease<drivers::PostgresConnection>>(take(co_await pool.acquire()));
        first_backend = take(take(co_await holder->run(backend)).int64(0, 0));
        // Refers to `holder` in the enclosing frame, so it has to finish before that frame ends;
        // it does at 600 ms, while the statement below is still waiting.
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            co_await sleep_for(milliseconds(600));
            holder.reset();
        }, asio::detached);

        const auto started = std::chrono::steady_clock::now();
        auto lease = take(co_await pool.acquire());
        auto slept = co_await std::move(lease).run([](drivers::PostgresConnection& db) { return db.execute("SELECT pg_sleep(5)"); });
        took = std::chrono::steady_clock::now() - started;
        failure = failure_text(slept);
        // Must be served by another session: the old one is still busy with pg_sleep(5) as far as
        // the client knows.
        auto next = take(co_await pool.acquire());
        next_backend = take(take(co_await std::move(next).run(backend)).int64(0, 0));
    });
    EXPECT_EQ(failure, "the wait for the PostgreSQL server timed out after 1 s");
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_NE(next_backend, first_backend);
}

}  // namespace
}  // namespace sentrel::testing
