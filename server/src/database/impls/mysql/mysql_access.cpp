/*
 * Turns the columns of a result row into C++ values and keeps a transaction from being left open.
 * The read_one overloads report a failed read as a query error, while the "or nothing" readers
 * turn it into an empty optional. A Transaction starts with begin and ends with commit or
 * rollback; otherwise its destructor rolls back.
 */
#include "database/impls/mysql/mysql_access.hpp"

namespace sentrel::mysql_store {

std::optional<std::string> MySqlRow::text_or_nothing(int column) const {
    auto text = statement_.column_text(column);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::int64_t> MySqlRow::integer_or_nothing(int column) const {
    auto value = statement_.column_int64(column);
    if (!value) return std::nullopt;
    return *value;
}

Result<void> MySqlRow::read_one(int column, std::string& target) const {
    auto value = or_query_error(statement_.column_text(column));
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

// NULL is tested first because the plain string overload has no way to express it.
Result<void> MySqlRow::read_one(int column, std::optional<std::string>& target) const {
    if (statement_.column_is_null(column)) {
        target.reset();
        return {};
    }
    // The emplaced string selects the plain overload; if that read fails, target is left holding
    // an empty string, not nothing.
    target.emplace();
    return read_one(column, *target);
}

Result<void> MySqlRow::read_one(int column, std::int64_t& target) const {
    auto value = or_query_error(statement_.column_int64(column));
    if (!value) return std::unexpected(std::move(value.error()));
    target = *value;
    return {};
}

// Goes through the integer overload: 0 gives false, and 1 or 2 gives true. A failed read leaves
// target unchanged.
Result<void> MySqlRow::read_one(int column, bool& target) const {
    std::int64_t value = 0;
    if (auto read = read_one(column, value); !read) return read;
    target = value != 0;
    return {};
}

Result<void> MySqlRow::read_one(int column, std::optional<bool>& target) const {
    if (statement_.column_is_null(column)) {
        target.reset();
        return {};
    }
    target.emplace();
    return read_one(column, *target);
}

Result<void> MySqlRow::read_one(int column, std::vector<std::uint8_t>& target) const {
    auto value = or_query_error(statement_.column_blob(column));
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

// The query must put the name in its first column; a NULL there becomes an empty string.
Result<std::vector<std::string>> names_from(MySqlConnection& db, std::string_view sql) {
    return fetch_all(db, sql, [](const MySqlRow& row) -> Result<std::string> {
        return row.text_or_nothing(0).value_or("");
    });
}

Result<Transaction> Transaction::begin(MySqlConnection& db) {
    if (auto begun = or_query_error(db.execute("START TRANSACTION")); !begun) return std::unexpected(begun.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    // The result is dropped because a destructor has no way to return it.
    if (db_) (void)db_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto committed = or_query_error(db_->execute("COMMIT"));
    // Cleared only on success, so a failed COMMIT is still followed by the destructor's ROLLBACK.
    if (committed) db_ = nullptr;
    return committed;
}

Result<void> Transaction::rollback() {
    // db_ is cleared before the statement runs, so the destructor sends no second ROLLBACK even if
    // this one fails. Call it only while the transaction is open, since db_ is null after a
    // successful commit.
    return or_query_error(std::exchange(db_, nullptr)->execute("ROLLBACK"));
}

}  // namespace sentrel::mysql_store
