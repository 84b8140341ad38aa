/*
 * Reads single columns of a PostgreSQL result into typed fields and drives transactions on one
 * connection. The column readers pass the driver's outcome through one helper that either moves
 * the value into the field or turns the failure into a query error. A transaction starts with
 * begin and ends by commit, rollback or destruction; its connection pointer, null once it is over,
 * tells the destructor whether a ROLLBACK is still due.
 */
#include "database/impls/postgres/postgres_access.hpp"

namespace sentrel::postgres_store {
namespace {

template <class T>
Result<void> assign(std::expected<T, SqlError>&& value, T& target) {
    // On failure the target keeps its former value.
    if (!value) return std::unexpected(query_error(std::move(value.error())));
    target = std::move(*value);
    return {};
}

}  // namespace

Result<std::optional<std::string>> PgRow::json(int column) const {
    // NULL is tested first, so that an absent document stays distinct from one that failed to
    // read.
    if (result_.is_null(row_, column)) return std::nullopt;
    auto text = result_.json(row_, column);
    if (!text) return std::unexpected(query_error(std::move(text.error())));
    return std::move(*text);
}

std::optional<std::string> PgRow::text_or_nothing(int column) const {
    auto text = result_.text(row_, column);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Result<void> PgRow::read_one(int column, std::string& target) const {
    return assign(result_.text(row_, column), target);
}

Result<void> PgRow::read_one(int column, std::optional<std::string>& target) const {
    if (result_.is_null(row_, column)) {
        target.reset();
        return {};
    }
    // The optional is filled first to give the plain overload a string to write into. If that read
    // fails it stays engaged but empty, so use the target only on success.
    target.emplace();
    return read_one(column, *target);
}

Result<void> PgRow::read_one(int column, std::int64_t& target) const {
    return assign(result_.int64(row_, column), target);
}

Result<void> PgRow::read_one(int column, bool& target) const { return assign(result_.boolean(row_, column), target); }

Result<void> PgRow::read_one(int column, std::optional<bool>& target) const {
    if (result_.is_null(row_, column)) {
        target.reset();
        return {};
    }
    target.emplace();
    return read_one(column, *target);
}

Result<void> PgRow::read_one(int column, std::vector<std::uint8_t>& target) const {
    return assign(result_.bytea(row_, column), target);
}

Result<std::vector<std::string>> names_from(PostgresConnection& db, std::string_view sql) {
    return fetch_all(db, sql, [](const PgRow& row) -> Result<std::string> {
        return row.text_or_nothing(0).value_or("");
    });
}

Result<Transaction> Transaction::begin(PostgresConnection& db) {
    if (auto begun = execute(db, "BEGIN"); !begun) return std::unexpected(begun.error());
    // The object exists only after BEGIN succeeded, so a failed begin sends no ROLLBACK.
    return Transaction(db);
}

Transaction::~Transaction() {
    if (db_) (void)db_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto committed = execute(*db_, "COMMIT");
    // Cleared only on success: after a failed COMMIT the destructor still sends ROLLBACK.
    if (committed) db_ = nullptr;
    return committed;
}

// The pointer is cleared before the statement runs, so the destructor sends no second ROLLBACK
// even if this one fails. Neither commit nor rollback may follow, as both dereference it.
Result<void> Transaction::rollback() { return execute(*std::exchange(db_, nullptr), "ROLLBACK"); }

}  // namespace sentrel::postgres_store
