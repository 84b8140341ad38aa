/*
 * Collects bound values, sends them with the text in one run, and keeps the result with a cursor
 * over its rows. The result comes either from execute() on the statement's own connection or from
 * take_result(); both set `ran_`, after which step() just moves the cursor. Column reads use the
 * cursor's row, so they need a step() that returned true.
 */
#include "drivers/postgres/statement.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include "drivers/postgres/connection.hpp"
#include "drivers/postgres/sqlstate.hpp"

namespace sentrel::drivers {

// Like the other binds, returns the statement so that calls can be chained; their order must
// follow the placeholders.
PgStatement& PgStatement::bind_text(std::string_view value) {
    params_.text(value);
    return *this;
}

PgStatement& PgStatement::bind_int64(std::int64_t value) {
    params_.int64(value);
    return *this;
}

PgStatement& PgStatement::bind_bool(bool value) {
    params_.boolean(value);
    return *this;
}

PgStatement& PgStatement::bind_blob(std::span<const std::uint8_t> value) {
    params_.bytea(value);
    return *this;
}

PgStatement& PgStatement::bind_json(std::string_view json) {
    params_.jsonb(json);
    return *this;
}

PgStatement& PgStatement::bind_text_array(std::span<const std::string> values) {
    params_.text_array(values);
    return *this;
}

PgStatement& PgStatement::bind_null() {
    params_.null();
    return *this;
}

std::expected<void, SqlError> PgStatement::execute() {
    if (ran_) return std::unexpected(SqlError{0, "the statement has already run"});
    if (db_ == nullptr) return std::unexpected(SqlError{0, "the statement has no connection to run on"});
    // Set before the run, so a statement that failed is not sent a second time.
    ran_ = true;
    ASSIGN_OR_RETURN(auto result, db_->execute(sql_, params_));
    result_ = std::move(result);
    return {};
}

std::expected<bool, SqlError> PgStatement::step() {
    if (!ran_) {
        RETURN_IF_ERROR(execute());
    }
    // The cursor starts at -1 and stops at the row count. With two rows, step() gives true, true,
    // then false however often it is called, and column reads past the end fail the range check.
    if (row_ < result_.rows()) ++row_;
    return row_ < result_.rows();
}

std::int64_t PgStatement::affected_rows() const { return result_.affected(); }

// True before the first step() and after the last row too, as no value is there.
bool PgStatement::column_is_null(int column) const { return result_.is_null(row_, column); }

std::expected<std::string, SqlError> PgStatement::column_text(int column) const { return result_.text(row_, column); }

std::expected<std::int64_t, SqlError> PgStatement::column_int64(int column) const {
    return result_.int64(row_, column);
}

std::expected<bool, SqlError> PgStatement::column_bool(int column) const { return result_.boolean(row_, column); }

std::expected<std::vector<std::uint8_t>, SqlError> PgStatement::column_blob(int column) const {
    return result_.bytea(row_, column);
}

std::expected<std::string, SqlError> PgStatement::column_json(int column) const { return result_.json(row_, column); }

bool PgStatement::is_unique_violation(const SqlError& error) { return error.code == sqlstate_code("23505"); }

}  // namespace sentrel::drivers
