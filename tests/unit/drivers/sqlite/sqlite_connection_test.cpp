#include "drivers/sqlite/connection.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel {
namespace {

using testing::failure_text;
using testing::take;

class SqliteConnectionTest : public ::testing::Test {
protected:
    std::unique_ptr<drivers::SqliteConnection> open_new() {
        drivers::SqliteConnectOptions options;
        options.filename = (dir.path() / "test.db").string();
        options.create_if_missing = true;
        return take(drivers::SqliteConnection::open(options));
    }

    sentrel::testing::TempDir dir;
};

TEST_F(SqliteConnectionTest, CreatesAMissingFileOnlyWhenAsked) {
    drivers::SqliteConnectOptions options;
    options.filename = (dir.path() / "missing.db").string();
    const auto refused = drivers::SqliteConnection::open(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cannot open the database `" + options.filename + "`: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(options.filename));

    options.create_if_missing = true;
    EXPECT_TRUE(drivers::SqliteConnection::open(options));
    EXPECT_TRUE(std::filesystem::exists(options.filename));
}

TEST_F(SqliteConnectionTest, EnforcesForeignKeys) {
    auto db = open_new();
    ASSERT_TRUE(db->execute("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                            "CREATE TABLE child (parent TEXT NOT NULL REFERENCES parent(id))"));
    auto insert = take(db->prepare("INSERT INTO child (parent) VALUES (?)"));
    const auto refused = insert.bind_text("nobody").execute();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(refused.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(SqliteConnectionTest, BindsAndReadsEachType) {
    auto db = open_new();
    ASSERT_TRUE(db->execute("CREATE TABLE t (s TEXT, e TEXT, i INTEGER, b BLOB, eb BLOB, n TEXT)"));
    const std::uint8_t bytes[] = {0, 1, 255};
    auto insert = take(db->prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"));
    ASSERT_TRUE(insert.bind_text(std::string_view("a\0b", 3))
                    .bind_text("")
                    .bind_int64(std::numeric_limits<std::int64_t>::min())
                    .bind_blob(bytes)
                    .bind_blob({})
                    .bind_null()
                    .execute());
    EXPECT_EQ(insert.affected_rows(), 1);

    auto select = take(db->prepare("SELECT s, e, i, b, eb, n FROM t"));
    ASSERT_EQ(select.step(), true);
    EXPECT_EQ(select.column_text(0), std::string("a\0b", 3));
    // Empty values stay values; they must not turn into NULL.
    EXPECT_EQ(select.column_text(1), "");
    EXPECT_EQ(select.column_int64(2), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(select.column_blob(3), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(select.column_blob(4), std::vector<std::uint8_t>{});
    EXPECT_TRUE(select.column_is_null(5));
    EXPECT_FALSE(select.column_is_null(1));
    EXPECT_EQ(select.step(), false);
}

TEST_F(SqliteConnectionTest, ColumnReadsCheckTheStoredType) {
    auto db = open_new();
    auto select = take(db->prepare("SELECT 7 AS stale_at, NULL AS realm_id, 'x' AS username"));
    ASSERT_EQ(select.step(), true);
    EXPECT_EQ(failure_text(select.column_text(0)), "column `stale_at` holds INTEGER, expected TEXT");
    EXPECT_EQ(failure_text(select.column_text(1)), "column `realm_id` holds NULL, expected TEXT");
    EXPECT_EQ(failure_text(select.column_int64(2)), "column `username` holds TEXT, expected INTEGER");
    EXPECT_EQ(failure_text(select.column_blob(2)), "column `username` holds TEXT, expected BLOB");
    EXPECT_EQ(failure_text(select.column_int64(3)), "no column 3 in the result");
}

TEST_F(SqliteConnectionTest, ReportsDriverErrors) {
    auto db = open_new();
    ASSERT_TRUE(db->execute("CREATE TABLE t (id TEXT PRIMARY KEY)"));

    auto bad_bind = take(db->prepare("INSERT INTO t (id) VALUES (?)"));
    const auto bind_failure = bad_bind.bind_text("a").bind_text("b").execute();
    ASSERT_FALSE(bind_failure);
    EXPECT_EQ(bind_failure.error().message, "cannot bind parameter 2: column index out of range");

    ASSERT_TRUE(take(db->prepare("INSERT INTO t (id) VALUES ('a')")).execute());
    const auto duplicate = take(db->prepare("INSERT INTO t (id) VALUES ('a')")).execute();
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(drivers::SqliteStatement::is_unique_violation(duplicate.error()));
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");

    const auto syntax = db->prepare("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_FALSE(drivers::SqliteStatement::is_unique_violation(syntax.error()));
    EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");

    EXPECT_TRUE(db->prepare("SELECT 1;\n"));
    const auto two = db->prepare("SELECT 1; DELETE FROM t");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message, "the statement text holds more than one statement");
}

TEST_F(SqliteConnectionTest, IsNotAliveInsideALeftoverTransaction) {
    auto db = open_new();
    EXPECT_TRUE(db->is_alive());
    ASSERT_TRUE(db->execute("BEGIN"));
    EXPECT_FALSE(db->is_alive());
    ASSERT_TRUE(db->execute("ROLLBACK"));
    EXPECT_TRUE(db->is_alive());
}

// Work that would wait for a lock gives up at once and leaves no result; the connection waits
// as configured again afterwards.
TEST_F(SqliteConnectionTest, WithoutWaitingGivesUpWhereAReadWouldWait) {
    drivers::SqliteConnectOptions options;
    options.filename = "/without-waiting";
    options.in_memory = true;  // locks like a file without a write-ahead log: readers wait for the writer
    options.busy_timeout = std::chrono::seconds(30);
    auto writer = take(drivers::SqliteConnection::open(options));
    auto reader = take(drivers::SqliteConnection::open(options));
    ASSERT_TRUE(writer->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)"));
    int runs = 0;
    auto read = [&](drivers::SqliteConnection& db) -> std::expected<std::int64_t, drivers::SqlError> {
        ++runs;
        auto query = db.prepare("SELECT v FROM t");
        if (!query) return std::unexpected(query.error());
        if (auto row = query->step(); !row) return std::unexpected(row.error());
        return query->column_int64(0);
    };
    ASSERT_TRUE(reader->without_waiting(read).has_value());

    ASSERT_TRUE(writer->execute("BEGIN EXCLUSIVE"));
    EXPECT_FALSE(reader->without_waiting(read).has_value());  // within the 30 s it would have waited
    ASSERT_TRUE(writer->execute("COMMIT"));
    auto done = reader->without_waiting(read);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(take(std::move(*done)), 7);
    EXPECT_EQ(runs, 3);
}

// Kept statements: a text prepared again comes back reset with no values bound, one left in the
// middle of its rows holds no read open, a text in use twice gets a second statement, and texts
// beyond the kept ones still run.
TEST_F(SqliteConnectionTest, KeptStatementsComeBackResetAndUnbound) {
    auto db = open_new();
    ASSERT_TRUE(db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
    const auto value_of = [&](std::int64_t key) {
        auto query = take(db->prepare("SELECT v FROM t WHERE k = ?"));
        query.bind_int64(key);
        return take(query.step()) ? take(query.column_text(0)) : std::string("<none>");
    };
    EXPECT_EQ(value_of(1), "a");
    EXPECT_EQ(value_of(2), "b");
    {
        auto unbound = take(db->prepare("SELECT v FROM t WHERE k = ?"));
        EXPECT_FALSE(take(unbound.step()));  // NULL matches no key
    }

    {
        auto outer = take(db->prepare("SELECT k FROM t ORDER BY k"));
        EXPECT_TRUE(take(outer.step()));
        auto inner = take(db->prepare("SELECT k FROM t ORDER BY k"));
        EXPECT_TRUE(take(inner.step()));
        EXPECT_TRUE(take(inner.step()));
        EXPECT_EQ(take(inner.column_int64(0)), 2);
        EXPECT_EQ(take(outer.column_int64(0)), 1);
    }
    // The statement left on its first row was reset: another connection may checkpoint the whole log.
    auto other = open_new();
    ASSERT_TRUE(other->execute("INSERT INTO t VALUES (3, 'c')"));
    auto checkpoint = take(other->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_TRUE(take(checkpoint.step()));
    EXPECT_EQ(take(checkpoint.column_int64(0)), 0);  // not blocked by a reader

    for (int i = 0; i < 100; ++i) {
        auto query = take(db->prepare("SELECT " + std::to_string(i) + " + k FROM t WHERE k = 1"));
        EXPECT_TRUE(take(query.step()));
        EXPECT_EQ(take(query.column_int64(0)), i + 1);
    }
    EXPECT_EQ(value_of(3), "c");
}

}  // namespace
}  // namespace sentrel
