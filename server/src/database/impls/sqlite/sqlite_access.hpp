#pragma once
// How the SQLite credential store runs its statements: one pooled connection per operation,
// parameters bound in order from plain values, columns read into fields with the store's rules
// (booleans are non-zero integers), and driver failures turned into AuthDbError::Query.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "database/errors.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "sql/sqlite_connection.hpp"
#include "sql/sqlite_pool.hpp"

namespace sentrel::sqlite_store {

using sql_store::Into;
using sql_store::Result;
using sql_store::query_error;
using sql_store::with_connection;
using sql_store::or_query_error;

// Parameter binding by value type; absent optionals bind NULL.
inline void bind_value(SqliteStatement& statement, std::string_view value) { statement.bind_text(value); }
inline void bind_value(SqliteStatement& statement, std::span<const std::uint8_t> value) {
    statement.bind_blob(value);
}
inline void bind_value(SqliteStatement& statement, std::nullopt_t) { statement.bind_null(); }
template <std::same_as<bool> B>
void bind_value(SqliteStatement& statement, B value) {
    statement.bind_int64(value ? 1 : 0);
}
template <std::same_as<std::int64_t> I>
void bind_value(SqliteStatement& statement, I value) {
    statement.bind_int64(value);
}
template <class T>
void bind_value(SqliteStatement& statement, const std::optional<T>& value) {
    if (value) {
        bind_value(statement, *value);
    } else {
        statement.bind_null();
    }
}

template <class... Args>
Result<SqliteStatement> prepare(SqliteConnection& db, std::string_view sql, const Args&... args) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(query_error(std::move(statement.error())));
    (bind_value(*statement, args), ...);
    return std::move(*statement);
}

// Runs a statement that returns no rows of interest.
template <class... Args>
Result<void> execute(SqliteConnection& db, std::string_view sql, const Args&... args) {
    auto statement = prepare(db, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return or_query_error(statement->execute());
}

// An insert whose PRIMARY KEY or UNIQUE refusal is reported as Conflict with `conflict_text`.
template <class... Args>
Result<void> insert_unique(SqliteConnection& db, std::string conflict_text, std::string_view sql,
                           const Args&... args) {
    auto statement = prepare(db, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto done = statement->execute();
    if (done) return {};
    if (is_unique_violation(done.error())) return std::unexpected(AuthDbError::Conflict(std::move(conflict_text)));
    return std::unexpected(query_error(std::move(done.error())));
}

// The same, answering the number of rows it changed.
template <class... Args>
Result<std::int64_t> execute_counting(SqliteConnection& db, std::string_view sql, const Args&... args) {
    if (auto done = execute(db, sql, args...); !done) return std::unexpected(std::move(done.error()));
    return db.changes();
}

// The current row of a stepped statement.
class SqliteRow {
public:
    explicit SqliteRow(const SqliteStatement& statement) : statement_(statement) {}

    // Reads the columns in the order given, stopping at the first that cannot be read.
    template <class... T>
    Result<void> read(Into<T>... into) const {
        Result<void> result;
        (void)((result = read_one(into.column, into.target), result.has_value()) && ...);
        return result;
    }

    bool is_null(int column) const { return statement_.column_is_null(column); }
    // The text, or nothing when the value is no text.
    std::optional<std::string> text_or_nothing(int column) const;

private:
    Result<void> read_one(int column, std::string& target) const;
    Result<void> read_one(int column, std::optional<std::string>& target) const;
    Result<void> read_one(int column, std::int64_t& target) const;
    Result<void> read_one(int column, bool& target) const;
    Result<void> read_one(int column, std::optional<bool>& target) const;
    Result<void> read_one(int column, std::vector<std::uint8_t>& target) const;

    const SqliteStatement& statement_;
};

// The first row mapped by `convert(row)`, or nothing when the statement yields none.
template <class Convert, class... Args>
auto fetch_optional(SqliteConnection& db, std::string_view sql, Convert convert, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Convert&, const SqliteRow&>::value_type>> {
    auto statement = prepare(db, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(query_error(std::move(has_row.error())));
    if (!*has_row) return std::nullopt;
    auto value = convert(SqliteRow(*statement));
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
}

// Every row mapped by `convert(row)`, in the order the database returns them; the first row
// that fails fails the whole list.
template <class Convert, class... Args>
auto fetch_all(SqliteConnection& db, std::string_view sql, Convert convert, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Convert&, const SqliteRow&>::value_type>> {
    using Value = typename std::invoke_result_t<Convert&, const SqliteRow&>::value_type;
    auto statement = prepare(db, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<Value> values;
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) return std::unexpected(query_error(std::move(has_row.error())));
        if (!*has_row) return values;
        auto value = convert(SqliteRow(*statement));
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
}

// A single integer result, such as a COUNT(*).
template <class... Args>
Result<std::int64_t> fetch_integer(SqliteConnection& db, std::string_view sql, const Args&... args) {
    auto value = fetch_optional(
        db, sql,
        [](const SqliteRow& row) -> Result<std::int64_t> {
            std::int64_t count = 0;
            if (auto read = row.read(Into<std::int64_t>{0, count}); !read) return std::unexpected(read.error());
            return count;
        },
        args...);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or(0);
}

// The names of a one-column listing in row order; an unreadable name keeps its place as "".
Result<std::vector<std::string>> names_from(SqliteConnection& db, std::string_view sql);

// A transaction begun with "BEGIN IMMEDIATE", which takes the write lock at once; rolled back
// unless committed.
class ImmediateTransaction {
public:
    static Result<ImmediateTransaction> begin(SqliteConnection& db);
    ImmediateTransaction(ImmediateTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ~ImmediateTransaction();

    Result<void> commit();
    Result<void> rollback();

private:
    explicit ImmediateTransaction(SqliteConnection& db) : db_(&db) {}

    SqliteConnection* db_;
};

}  // namespace sentrel::sqlite_store
