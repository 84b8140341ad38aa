#pragma once
// A prepared statement of a SQLite connection. Every call blocks: use it inside a lease's work
// only, and not after its connection is gone.
//
// Parameters are bound in order (`?` placeholders); a failed bind is reported by the next step.
// Column reads check the stored type: NULL or another type is an error naming the column.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/core/sql_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sentrel::drivers {

class SqliteConnection;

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
    // `kept` is the connection's flag of a kept statement, cleared when this handle is done with
    // it; a statement without one is finalized instead.
    SqliteStatement(SqliteConnection& connection, sqlite3* db, sqlite3_stmt* statement, bool* kept = nullptr)
        : connection_(&connection), db_(db), statement_(statement), kept_in_use_(kept) {}
    void release() noexcept;

    void record_bind(int result);
    std::expected<void, SqlError> check_column(int column, int wanted_type) const;

    SqliteConnection* connection_;
    sqlite3* db_;
    sqlite3_stmt* statement_;
    bool* kept_in_use_;
    int next_parameter_ = 1;
    std::optional<SqlError> bind_error_;
};

}  // namespace sentrel::drivers
