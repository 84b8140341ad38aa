// One MySQL connection against a real server: statements kept by text and run again, the cases
// that must not leave a kept statement unusable, and the broken-connection test.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mysqld_error.h>

#include <gtest/gtest.h>

#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "drivers/mysql/connection.hpp"
#include "runtime/operation_deadline.hpp"
#include "support/silent_listener.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel {
namespace {

using testing::take;

std::expected<void, drivers::SqlError> run(drivers::MySqlConnection& db, std::string_view sql) {
    ASSIGN_OR_RETURN(auto statement, db.prepare(sql));
    return statement.execute();
}

std::expected<void, drivers::SqlError> prepare_only(drivers::MySqlConnection& db, std::string_view sql) {
    ASSIGN_OR_RETURN(auto statement, db.prepare(sql));
    return {};
}

class MySqlConnectionTest : public testing::MySqlTest {
protected:
    void SetUp() override {
        MySqlTest::SetUp();
        if (IsSkipped()) return;
        sql("CREATE TABLE item (id BIGINT PRIMARY KEY, name VARCHAR(64) NOT NULL)");
        db_ = connect(url());
    }

    // A counter of this session on the server, such as "COM_STMT_PREPARE".
    std::int64_t session_status(std::string_view name) {
        auto statement =
            take(db_->prepare("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = ?"));
        statement.bind_text(name);
        EXPECT_TRUE(take(statement.step()));
        return std::stoll(take(statement.column_text(0)));
    }

    std::expected<void, drivers::SqlError> insert(std::int64_t id, std::string_view name) {
        auto statement = take(db_->prepare("INSERT INTO item (id, name) VALUES (?, ?)"));
        statement.bind_int64(id).bind_text(name);
        return statement.execute();
    }

    // Names of the items with an id of at least `from`, in id order.
    std::vector<std::string> names_from(std::int64_t from) {
        auto statement = take(db_->prepare("SELECT name FROM item WHERE id >= ? ORDER BY id"));
        statement.bind_int64(from);
        std::vector<std::string> names;
        while (take(statement.step())) names.push_back(take(statement.column_text(0)));
        return names;
    }

    std::unique_ptr<drivers::MySqlConnection> db_;
};

// A server that takes the connection and never sends its greeting: the handshake gives up at the
// operation's deadline, to the millisecond, rather than at the client's whole seconds.
TEST(MySqlConnectDeadline, AHandshakeThatGetsNoAnswerEndsAtTheOperationDeadline) {
    const testing::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    drivers::MySqlConnectOptions options;
    options.host = "127.0.0.1";
    options.port = silent.port();
    options.user = "u";
    const auto started = std::chrono::steady_clock::now();
    const runtime::OperationDeadline deadline(started + std::chrono::milliseconds(300), std::chrono::seconds(1));
    const auto opened = drivers::MySqlConnection::open(options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "connecting to the MySQL server failed: timeout expired");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(800));
}

TEST_F(MySqlConnectionTest, KeptStatementRunsAgainWithNewValuesAndNoExtraRoundTrips) {
    (void)session_status("COM_STMT_PREPARE");
    const auto prepares = session_status("COM_STMT_PREPARE");
    for (int id = 1; id <= 20; ++id) take(insert(id, fmt::format("item {}", id)));

    // A refused row, and a result left half read, leave the statements ready for the next run.
    const auto duplicate = insert(3, "again");
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(drivers::MySqlStatement::is_unique_violation(duplicate.error())) << duplicate.error().message;
    {
        auto statement = take(db_->prepare("SELECT name FROM item WHERE id >= ? ORDER BY id"));
        statement.bind_int64(1);
        ASSERT_TRUE(take(statement.step()));
        EXPECT_EQ(take(statement.column_text(0)), "item 1");
    }
    take(insert(21, "item 21"));
    EXPECT_EQ(names_from(19), (std::vector<std::string>{"item 19", "item 20", "item 21"}));
    EXPECT_EQ(names_from(22), std::vector<std::string>{});

    // The insert, the select and the status query were each prepared once, and never reset.
    EXPECT_EQ(session_status("COM_STMT_PREPARE"), prepares + 2);
    EXPECT_EQ(session_status("COM_STMT_RESET"), 0);
    EXPECT_FALSE(db_->is_broken());
}

TEST_F(MySqlConnectionTest, SameTextTwiceAtOnceGetsTwoStatements) {
    take(insert(1, "one"));
    take(insert(2, "two"));
    {
        auto first = take(db_->prepare("SELECT name FROM item WHERE id = ?"));
        auto second = take(db_->prepare("SELECT name FROM item WHERE id = ?"));
        first.bind_int64(1);
        second.bind_int64(2);
        ASSERT_TRUE(take(second.step()));
        ASSERT_TRUE(take(first.step()));
        EXPECT_EQ(take(first.column_text(0)), "one");
        EXPECT_EQ(take(second.column_text(0)), "two");
        EXPECT_FALSE(take(first.step()));
    }
    for (const auto& [id, name] : {std::pair{2, "two"}, std::pair{1, "one"}}) {
        auto statement = take(db_->prepare("SELECT name FROM item WHERE id = ?"));
        statement.bind_int64(id);
        ASSERT_TRUE(take(statement.step()));
        EXPECT_EQ(take(statement.column_text(0)), name);
    }
}

TEST_F(MySqlConnectionTest, MoreTextsThanKeptStillRunCorrectly) {
    const auto texts = static_cast<int>(drivers::MySqlConnection::max_kept_statements) + 10;
    const auto run_all = [&] {
        for (int offset = 0; offset < texts; ++offset) {
            auto statement = take(db_->prepare(fmt::format("SELECT ? + {}", offset)));
            statement.bind_int64(1000);
            ASSERT_TRUE(take(statement.step()));
            EXPECT_EQ(take(statement.column_int64(0)), 1000 + offset);
        }
    };
    run_all();
    run_all();
    // The last texts run are still kept: running them again prepares nothing.
    const auto prepares = session_status("COM_STMT_PREPARE");
    auto statement = take(db_->prepare(fmt::format("SELECT ? + {}", texts - 1)));
    statement.bind_int64(1);
    ASSERT_TRUE(take(statement.step()));
    EXPECT_EQ(take(statement.column_int64(0)), texts);
    EXPECT_EQ(session_status("COM_STMT_PREPARE"), prepares);
}

TEST_F(MySqlConnectionTest, PrepareErrorReportsTheServerAndKeepsNothing) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = db_->prepare("SELECT name FROM missing_table WHERE id = ?");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ER_NO_SUCH_TABLE);
        EXPECT_NE(refused.error().message.find("missing_table"), std::string::npos) << refused.error().message;
    }
    // Once the table exists the same text works.
    sql("CREATE TABLE missing_table (id BIGINT PRIMARY KEY)");
    auto statement = take(db_->prepare("SELECT id FROM missing_table WHERE id = ?"));
    statement.bind_int64(1);
    EXPECT_FALSE(take(statement.step()));
    EXPECT_FALSE(db_->is_broken());
    EXPECT_TRUE(db_->is_alive());
}

// Kept statements see the tables as they are now, also after a run that the change made fail.
TEST_F(MySqlConnectionTest, KeptStatementFollowsSchemaChanges) {
    take(insert(1, "one"));
    const auto columns = [&] {
        auto statement = take(db_->prepare("SELECT * FROM item"));
        EXPECT_TRUE(take(statement.step()));
        return statement.column_count();
    };
    EXPECT_EQ(columns(), 2);
    EXPECT_EQ(names_from(0), std::vector<std::string>{"one"});
    sql("ALTER TABLE item ADD COLUMN note VARCHAR(16) NOT NULL DEFAULT 'n'");
    EXPECT_EQ(columns(), 3);
    EXPECT_EQ(names_from(0), std::vector<std::string>{"one"});
    sql("ALTER TABLE item DROP COLUMN note, DROP COLUMN name");
    EXPECT_EQ(columns(), 1);
    {
        auto statement = take(db_->prepare("SELECT name FROM item WHERE id >= ? ORDER BY id"));
        statement.bind_int64(0);
        const auto refused = statement.step();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ER_BAD_FIELD_ERROR) << refused.error().message;
    }
    sql("ALTER TABLE item ADD COLUMN name VARCHAR(64) NOT NULL DEFAULT 'back'");
    EXPECT_EQ(names_from(0), std::vector<std::string>{"back"});
    EXPECT_FALSE(db_->is_broken());
}

// The rows come first, then the end of the statement, which must be read before the next command;
// a failure after the rows is the statement's failure and leaves the connection usable.
TEST_F(MySqlConnectionTest, CompoundStatementsLeaveTheConnectionReadyWhetherReadToTheEndOrNot) {
    ASSERT_TRUE(db_->is_mariadb()) << "the test server is MariaDB, which takes compound statements";
    take(insert(1, "a"));
    take(insert(2, "b"));
    constexpr std::string_view compound =
        "BEGIN NOT ATOMIC SELECT name FROM item WHERE id >= ? ORDER BY id; "
        "UPDATE item SET id = ? WHERE name = 'b'; END";
    using Names = std::vector<std::string>;
    const auto run = [&](std::int64_t new_id, std::size_t rows_read) -> std::expected<Names, drivers::SqlError> {
        auto statement = take(db_->prepare(compound));
        statement.bind_int64(1).bind_int64(new_id);
        Names names;
        while (names.size() < rows_read) {
            ASSIGN_OR_RETURN(const bool has_row, statement.step());
            if (!has_row) break;
            names.push_back(take(statement.column_text(0)));
        }
        return names;
    };
    EXPECT_EQ(take(run(3, 3)), (Names{"a", "b"}));
    EXPECT_EQ(names_from(3), Names{"b"});
    EXPECT_EQ(take(run(4, 1)), Names{"a"});  // left before its end
    EXPECT_EQ(names_from(4), Names{"b"});
    const auto duplicate = run(1, 3);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_NE(duplicate.error().message.find("Duplicate"), std::string::npos) << duplicate.error().message;
    EXPECT_FALSE(db_->is_broken());
    EXPECT_EQ(names_from(1), (Names{"a", "b"}));
}

TEST_F(MySqlConnectionTest, OpenTransactionIsBroken) {
    take(db_->execute("START TRANSACTION"));
    EXPECT_TRUE(db_->is_broken());
    EXPECT_FALSE(db_->is_alive());
    take(db_->execute("COMMIT"));
    EXPECT_FALSE(db_->is_broken());
    EXPECT_TRUE(db_->is_alive());
}

// The probe before each use costs no round trip while the link is up, and finds a link the server
// closed without sending anything on it.
TEST_F(MySqlConnectionTest, ProbeAsksTheServerNothingAndSeesTheServerCloseTheLink) {
    const auto admin_commands = session_status("COM_ADMIN_COMMANDS");  // pings among them
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(db_->is_alive());
    EXPECT_EQ(session_status("COM_ADMIN_COMMANDS"), admin_commands);

    const auto thread_id = [&] {
        auto statement = take(db_->prepare("SELECT CONNECTION_ID()"));
        EXPECT_TRUE(take(statement.step()));
        return take(statement.column_int64(0));
    }();
    sql(fmt::format("KILL {}", thread_id));
    // The server closes the link a moment after KILL returns.
    for (int i = 0; i < 500 && db_->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(db_->is_alive());
    EXPECT_TRUE(db_->is_broken());
}

// A connection whose server thread was killed is broken after its next failure, whichever kind
// of operation failed.
TEST_F(MySqlConnectionTest, KilledConnectionIsBrokenAfterOneFailure) {
    using Operation = std::function<std::expected<void, drivers::SqlError>(drivers::MySqlConnection&)>;
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"kept statement", [](drivers::MySqlConnection& db) { return run(db, "SELECT 1"); }},
        {"new text", [](drivers::MySqlConnection& db) { return prepare_only(db, "SELECT 2"); }},
        {"text protocol", [](drivers::MySqlConnection& db) { return db.execute("DO 1"); }},
    };
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        auto db = connect(url());
        take(run(*db, "SELECT 1"));
        std::int64_t thread_id = 0;
        {
            auto statement = take(db->prepare("SELECT CONNECTION_ID()"));
            ASSERT_TRUE(take(statement.step()));
            thread_id = take(statement.column_int64(0));
        }
        EXPECT_FALSE(db->is_broken());
        sql(fmt::format("KILL {}", thread_id));
        const auto failed = operation(*db);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(db->is_broken()) << failed.error().code << " " << failed.error().message;
        EXPECT_FALSE(db->is_alive());
        // A later statement of the same text fails too, rather than finding a stale one kept.
        EXPECT_FALSE(run(*db, "SELECT 1"));
    }
}

}  // namespace
}  // namespace sentrel
