#pragma once
// Thin RAII wrappers over one SQLite connection and its prepared statements, shared by the SQLite
// credential and session stores. Every call blocks: use them inside Lease::run only.
//
// Every connection has extended result codes, foreign-key enforcement, a busy time-out and the
// synchronous level of its options; files run in WAL mode.
// Parameters are bound in order (`?` placeholders); a failed bind is reported by the next step.
// Column reads check the stored type: NULL or another type is an error naming the column.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/pool_core.hpp"
#include "sql/sql_error.hpp"
#include "sql/sqlite_url.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sentrel {

class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    ~SqliteStatement();

    SqliteStatement& bind_text(std::string_view value);
    SqliteStatement& bind_int64(std::int64_t value);
    SqliteStatement& bind_blob(std::span<const std::uint8_t> value);
    SqliteStatement& bind_null();

    // Advances to the next row: true when a row is there, false when the statement is done.
    std::expected<bool, SqlError> step();
    // Steps until the statement is done, skipping any rows.
    std::expected<void, SqlError> execute();
    // Rows changed by the connection's last INSERT, UPDATE or DELETE.
    std::int64_t affected_rows() const;

    bool column_is_null(int column) const;
    std::expected<std::string, SqlError> column_text(int column) const;
    std::expected<std::int64_t, SqlError> column_int64(int column) const;
    std::expected<std::vector<std::uint8_t>, SqlError> column_blob(int column) const;

    // A PRIMARY KEY or UNIQUE constraint refused the row.
    static bool is_unique_violation(const SqlError& error);

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

    void record_bind(int result);
    std::expected<void, SqlError> check_column(int column, int wanted_type) const;

    sqlite3* db_;
    sqlite3_stmt* statement_;
    int next_parameter_ = 1;
    std::optional<SqlError> bind_error_;
};

class SqliteConnection : public PoolConnection {
public:
    static std::expected<std::unique_ptr<SqliteConnection>, SqlError> open(const SqliteConnectOptions& options);
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // One statement; text after it other than white space and ";" is refused.
    std::expected<SqliteStatement, SqlError> prepare(std::string_view sql);
    // Runs statement text without parameters (one or more statements).
    std::expected<void, SqlError> execute(std::string_view sql);

    // Alive when a trivial query runs, no transaction was left open by an earlier user and the
    // database file is still the one at its path.
    bool is_alive() noexcept override;

private:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}

    sqlite3* db_;
};

}  // namespace sentrel
