/*
 * Runs one prepared SQLite statement: bind calls fill its parameters from left to right, step or
 * execute runs it, and the column getters read the current row. A statement is either kept by its
 * connection, and then reset and handed back on release, or its own, and then finalized; a
 * non-null `kept_in_use_` tells the two apart. Bind failures are held back until the first step,
 * so binds can be chained without checks. Step failures go through the connection, which notes a
 * full disk.
 */
#include "drivers/sqlite/statement.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "drivers/sqlite/connection.hpp"

namespace sentrel::drivers {
namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// sqlite3_bind_* binds NULL for a null pointer, even with a length of zero.
const char* non_null(const char* data) { return data ? data : ""; }

}  // namespace

// The source is left with two null pointers, so its destructor finalizes a null statement, which
// SQLite ignores.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(other.connection_),
      db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      kept_in_use_(std::exchange(other.kept_in_use_, nullptr)),
      next_parameter_(other.next_parameter_),
      bind_error_(std::move(other.bind_error_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // The old statement must go back first: once the pointers are overwritten, its in-use flag
        // could no longer be cleared.
        release();
        connection_ = other.connection_;
        db_ = other.db_;
        statement_ = std::exchange(other.statement_, nullptr);
        kept_in_use_ = std::exchange(other.kept_in_use_, nullptr);
        next_parameter_ = other.next_parameter_;
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { release(); }

void SqliteStatement::release() noexcept {
    if (!kept_in_use_) {
        sqlite3_finalize(statement_);
        return;
    }
    // Resetting ends the statement's read of the database, which would otherwise hold back
    // checkpoints until its next use.
    sqlite3_reset(statement_);
    // A reset alone keeps the bound values, which the next user of the same text would inherit.
    sqlite3_clear_bindings(statement_);
    *kept_in_use_ = false;
}

// Keeps the first failure only, and advances even then, so that later binds still go to their own
// positions.
void SqliteStatement::record_bind(int result) {
    if (result != SQLITE_OK && !bind_error_) {
        bind_error_ = SqlError{result, fmt::format("cannot bind parameter {}: {}", next_parameter_,
                                                   sqlite3_errstr(result))};
    }
    ++next_parameter_;
}

SqliteStatement& SqliteStatement::bind_text(std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
    // step.
    record_bind(sqlite3_bind_text64(statement_, next_parameter_, non_null(value.data()), value.size(),
                                    SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bind_int64(std::int64_t value) {
    record_bind(sqlite3_bind_int64(statement_, next_parameter_, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(std::span<const std::uint8_t> value) {
    record_bind(sqlite3_bind_blob64(statement_, next_parameter_,
                                    non_null(reinterpret_cast<const char*>(value.data())), value.size(),
                                    SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind_null() {
    record_bind(sqlite3_bind_null(statement_, next_parameter_));
    return *this;
}

std::expected<bool, SqlError> SqliteStatement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    // Only before the first step of a statement that writes: once it is running, a checkpoint
    // would come in the middle of its work.
    if (sqlite3_stmt_busy(statement_) == 0 && sqlite3_stmt_readonly(statement_) == 0) connection_->before_write();
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        default: return std::unexpected(connection_->failure());
    }
}

// Steps to the end and drops any rows, since a statement that returns rows is not finished until
// SQLITE_DONE.
std::expected<void, SqlError> SqliteStatement::execute() {
    for (;;) {
        ASSIGN_OR_RETURN(auto row, step());
        if (!row) return {};
    }
}

// The count belongs to the connection, not to this statement: read it before another INSERT,
// UPDATE or DELETE runs there.
std::int64_t SqliteStatement::affected_rows() const { return sqlite3_changes64(db_); }

bool SqliteStatement::column_is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// Refuses a value of another storage class instead of letting SQLite convert it: text "12" read as
// an integer is a mismatch, and so is NULL, which callers test with column_is_null first.
std::expected<void, SqlError> SqliteStatement::check_column(int column, int wanted_type) const {
    if (column < 0 || column >= sqlite3_column_count(statement_)) {
        return std::unexpected(SqlError{SQLITE_RANGE, fmt::format("no column {} in the result", column)});
    }
    const int type = sqlite3_column_type(statement_, column);
    if (type == wanted_type) return {};
    const char* name = sqlite3_column_name(statement_, column);
    return std::unexpected(SqlError{SQLITE_MISMATCH, fmt::format("column `{}` holds {}, expected {}", name ? name : "?",
                                                                 type_name(type), type_name(wanted_type))});
}

std::expected<std::string, SqlError> SqliteStatement::column_text(int column) const {
    RETURN_IF_ERROR(check_column(column, SQLITE_TEXT));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // The length comes from SQLite, so text with embedded zero bytes stays whole.
    return std::string(non_null(text), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::expected<std::int64_t, SqlError> SqliteStatement::column_int64(int column) const {
    RETURN_IF_ERROR(check_column(column, SQLITE_INTEGER));
    return sqlite3_column_int64(statement_, column);
}

std::expected<std::vector<std::uint8_t>, SqlError> SqliteStatement::column_blob(int column) const {
    RETURN_IF_ERROR(check_column(column, SQLITE_BLOB));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    // SQLite returns a null pointer for a blob of length zero.
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>{};
}

// Compares extended codes, which SqliteConnection::open turns on; the primary code
// SQLITE_CONSTRAINT alone would not tell a duplicate from a foreign-key failure.
bool SqliteStatement::is_unique_violation(const SqlError& error) {
    return error.code == SQLITE_CONSTRAINT_PRIMARYKEY || error.code == SQLITE_CONSTRAINT_UNIQUE;
}

}  // namespace sentrel::drivers
