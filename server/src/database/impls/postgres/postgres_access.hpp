#pragma once
// How the PostgreSQL credential store runs its statements: a pooled connection per operation,
// parameters bound in order from plain values with their PostgreSQL types, columns read into
// fields, and driver failures turned into AuthDbError::Query.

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
#include "sql/postgres_pool.hpp"

namespace sentrel::postgres_store {

using sql_store::Into;
using sql_store::Result;
using sql_store::query_error;
using sql_store::with_connection;

// A JSON document bound as JSONB; absent binds NULL.
struct Jsonb {
    std::optional<std::string> text;
};

// Parameter binding by value type; absent optionals bind NULL.
inline void bind_value(PgParams& params, std::string_view value) { params.text(value); }
inline void bind_value(PgParams& params, std::span<const std::uint8_t> value) { params.bytea(value); }
inline void bind_value(PgParams& params, const Jsonb& value) {
    if (value.text) {
        params.jsonb(*value.text);
    } else {
        params.null();
    }
}
template <std::same_as<bool> B>
void bind_value(PgParams& params, B value) {
    params.boolean(value);
}
template <std::same_as<std::int64_t> I>
void bind_value(PgParams& params, I value) {
    params.int64(value);
}
template <class T>
void bind_value(PgParams& params, const std::optional<T>& value) {
    if (value) {
        bind_value(params, *value);
    } else {
        params.null();
    }
}

template <class... Args>
PgParams bound(const Args&... args) {
    PgParams params;
    (bind_value(params, args), ...);
    return params;
}

template <class... Args>
Result<PgResult> query(PostgresConnection& db, std::string_view sql, const Args&... args) {
    auto result = db.execute(sql, bound(args...));
    if (!result) return std::unexpected(query_error(std::move(result.error())));
    return std::move(*result);
}

// Runs a statement that returns no rows of interest.
template <class... Args>
Result<void> execute(PostgresConnection& db, std::string_view sql, const Args&... args) {
    auto result = query(db, sql, args...);
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// The same, answering the number of rows it changed.
template <class... Args>
Result<std::int64_t> execute_counting(PostgresConnection& db, std::string_view sql, const Args&... args) {
    auto result = query(db, sql, args...);
    if (!result) return std::unexpected(std::move(result.error()));
    return result->affected();
}

// An insert whose unique violation (SQLSTATE 23505) is reported as Conflict with `conflict_text`.
template <class... Args>
Result<void> insert_unique(PostgresConnection& db, std::string conflict_text, std::string_view sql,
                           const Args&... args) {
    auto result = db.execute(sql, bound(args...));
    if (result) return {};
    if (is_postgres_unique_violation(result.error())) {
        return std::unexpected(AuthDbError::Conflict(std::move(conflict_text)));
    }
    return std::unexpected(query_error(std::move(result.error())));
}

// One row of a result.
class PgRow {
public:
    PgRow(const PgResult& result, int row) : result_(result), row_(row) {}

    // Reads the columns in the order given, stopping at the first that cannot be read.
    template <class... T>
    Result<void> read(Into<T>... into) const {
        Result<void> result;
        (void)((result = read_one(into.column, into.target), result.has_value()) && ...);
        return result;
    }

    // A JSON or JSONB column as its text; NULL gives nothing.
    Result<std::optional<std::string>> json(int column) const;
    // The text, or nothing when the value is no text.
    std::optional<std::string> text_or_nothing(int column) const;

private:
    Result<void> read_one(int column, std::string& target) const;
    Result<void> read_one(int column, std::optional<std::string>& target) const;
    Result<void> read_one(int column, std::int64_t& target) const;
    Result<void> read_one(int column, bool& target) const;
    Result<void> read_one(int column, std::optional<bool>& target) const;
    Result<void> read_one(int column, std::vector<std::uint8_t>& target) const;

    const PgResult& result_;
    int row_;
};

// The first row mapped by `convert(row)`, or nothing when the statement yields none.
template <class Convert, class... Args>
auto fetch_optional(PostgresConnection& db, std::string_view sql, Convert convert, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Convert&, const PgRow&>::value_type>> {
    auto result = query(db, sql, args...);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->rows() == 0) return std::nullopt;
    auto value = convert(PgRow(*result, 0));
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
}

// Every row mapped by `convert(row)`, in the order the server returns them; the first row that
// fails fails the whole list.
template <class Convert, class... Args>
auto fetch_all(PostgresConnection& db, std::string_view sql, Convert convert, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Convert&, const PgRow&>::value_type>> {
    using Value = typename std::invoke_result_t<Convert&, const PgRow&>::value_type;
    auto result = query(db, sql, args...);
    if (!result) return std::unexpected(std::move(result.error()));
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(result->rows()));
    for (int row = 0; row < result->rows(); ++row) {
        auto value = convert(PgRow(*result, row));
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return values;
}

// The single integer of a one-row result, such as a COUNT(*); no row is an error.
template <class... Args>
Result<std::int64_t> fetch_integer(PostgresConnection& db, std::string_view sql, const Args&... args) {
    auto value = fetch_optional(
        db, sql,
        [](const PgRow& row) -> Result<std::int64_t> {
            std::int64_t count = 0;
            if (auto read = row.read(Into<std::int64_t>{0, count}); !read) return std::unexpected(read.error());
            return count;
        },
        args...);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(AuthDbError::Query("no rows returned by a query that expected one row"));
    return **value;
}

// The names of a one-column listing in row order; an unreadable name keeps its place as "".
Result<std::vector<std::string>> names_from(PostgresConnection& db, std::string_view sql);

// A transaction on one connection; rolled back unless committed.
class Transaction {
public:
    static Result<Transaction> begin(PostgresConnection& db);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    explicit Transaction(PostgresConnection& db) : db_(&db) {}

    PostgresConnection* db_;
};

}  // namespace sentrel::postgres_store
