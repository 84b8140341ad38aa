#include "drivers/mysql/statement.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <algorithm>
#include <utility>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fmt/format.h>

#include "drivers/mysql/connection.hpp"
#include "drivers/mysql/errors.hpp"

namespace sentrel::drivers {
namespace {

using detail::needs_new_prepare;
using detail::statement_error;

bool is_integer_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG: return true;
        default: return false;
    }
}

bool is_bytes_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_JSON: return true;
        default: return false;
    }
}

constexpr int column_type_mismatch = 2036;  // CR_UNSUPPORTED_PARAM_TYPE, the closest client code

}  // namespace

void detail::close_statement(st_mysql_stmt* handle) noexcept { mysql_stmt_close(handle); }

MySqlStatement::MySqlStatement(MySqlConnection& connection, detail::MySqlPrepared& prepared,
                               std::unique_ptr<detail::MySqlPrepared> owned)
    : connection_(&connection), prepared_(&prepared), owned_(std::move(owned)), metadata_(nullptr, mysql_free_result) {}

MySqlStatement::MySqlStatement(MySqlStatement&& other) noexcept
    : connection_(other.connection_),
      prepared_(std::exchange(other.prepared_, nullptr)),
      owned_(std::move(other.owned_)),
      parameters_(std::move(other.parameters_)),
      parameter_is_blob_(std::move(other.parameter_is_blob_)),
      ran_(other.ran_),
      metadata_(std::move(other.metadata_)),
      null_flags_(std::move(other.null_flags_)),
      lengths_(std::move(other.lengths_)) {}

MySqlStatement::~MySqlStatement() {
    if (prepared_ == nullptr) return;
    if (ran_) (void)connection_->finish_results(handle());
    if (owned_) {
        mysql_stmt_close(owned_->handle);
    } else {
        connection_->give_back(*prepared_);
    }
}

MySqlStatement& MySqlStatement::bind_text(std::string_view value) {
    parameters_.emplace_back(std::string(value));
    parameter_is_blob_.push_back(false);
    return *this;
}

MySqlStatement& MySqlStatement::bind_int64(std::int64_t value) {
    parameters_.emplace_back(value);
    parameter_is_blob_.push_back(false);
    return *this;
}

MySqlStatement& MySqlStatement::bind_blob(std::span<const std::uint8_t> value) {
    parameters_.emplace_back(std::string(value.begin(), value.end()));
    parameter_is_blob_.push_back(true);
    return *this;
}

MySqlStatement& MySqlStatement::bind_null() {
    parameters_.emplace_back(Null{});
    parameter_is_blob_.push_back(false);
    return *this;
}

SqlError MySqlStatement::last_error() const {
    connection_->note_failure(mysql_stmt_errno(handle()));
    return connection_->told(statement_error(handle()));
}

// Parameters are bound again before each execute: a statement that was reused or prepared again
// holds none of this run's values.
std::expected<void, SqlError> MySqlStatement::bind_parameters() {
    const auto expected = mysql_stmt_param_count(handle());
    if (expected != parameters_.size()) {
        return std::unexpected(SqlError{ER_WRONG_ARGUMENTS, fmt::format("the statement takes {} parameters, {} were bound",
                                                                        expected, parameters_.size())});
    }
    std::vector<MYSQL_BIND> binds(parameters_.size());
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        MYSQL_BIND& bind = binds[i];
        bind = MYSQL_BIND{};
        if (auto* integer = std::get_if<std::int64_t>(&parameters_[i])) {
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = integer;
        } else if (auto* bytes = std::get_if<std::string>(&parameters_[i])) {
            bind.buffer_type = parameter_is_blob_[i] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            bind.buffer = bytes->data();
            bind.buffer_length = bytes->size();
        } else {
            bind.buffer_type = MYSQL_TYPE_NULL;
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(handle(), binds.data()) != 0) return std::unexpected(last_error());
    return {};
}

// A statement kept from before a change of its tables is prepared again once, and the run repeated.
std::expected<void, SqlError> MySqlStatement::run() {
    ran_ = true;
    RETURN_IF_ERROR(bind_parameters());
    if (connection_->execute_statement(handle()) != 0) {
        if (!needs_new_prepare(mysql_stmt_errno(handle()))) return std::unexpected(last_error());
        const std::string& sql = prepared_->sql;
        if (connection_->prepare_statement(handle(), sql) != 0) return std::unexpected(last_error());
        RETURN_IF_ERROR(bind_parameters());
        if (connection_->execute_statement(handle()) != 0) return std::unexpected(last_error());
    }
    if (mysql_stmt_field_count(handle()) == 0) return {};
    return bind_result_columns();
}

// Rows are buffered on the client, so the connection is free for the next statement at once.
// Values are fetched column by column in the type the reader asks for.
std::expected<void, SqlError> MySqlStatement::bind_result_columns() {
    metadata_.reset(mysql_stmt_result_metadata(handle()));
    if (!metadata_) return std::unexpected(last_error());
    if (connection_->store_result(handle()) != 0) return std::unexpected(last_error());
    const auto columns = mysql_stmt_field_count(handle());
    null_flags_.assign(columns, 0);
    lengths_.assign(columns, 0);
    std::vector<MYSQL_BIND> binds(columns);
    for (unsigned int i = 0; i < columns; ++i) {
        binds[i] = MYSQL_BIND{};
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].is_null = reinterpret_cast<my_bool*>(&null_flags_[i]);
        binds[i].length = &lengths_[i];
    }
    if (mysql_stmt_bind_result(handle(), binds.data()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<bool, SqlError> MySqlStatement::step() {
    if (!ran_) {
        RETURN_IF_ERROR(run());
    }
    if (!metadata_) return false;
    switch (mysql_stmt_fetch(handle())) {
        case 0:
        case MYSQL_DATA_TRUNCATED: return true;
        case MYSQL_NO_DATA:
            if (connection_->finish_results(handle()) != 0) return std::unexpected(last_error());
            return false;
        default: return std::unexpected(last_error());
    }
}

std::expected<void, SqlError> MySqlStatement::execute() {
    if (ran_) return std::unexpected(SqlError{ER_WRONG_ARGUMENTS, "the statement has already run"});
    return run();
}

std::int64_t MySqlStatement::affected_rows() const {
    return static_cast<std::int64_t>(mysql_stmt_affected_rows(handle()));
}

bool MySqlStatement::column_is_null(int column) const {
    return column >= 0 && static_cast<std::size_t>(column) < null_flags_.size() && null_flags_[column] != 0;
}

std::expected<void, SqlError> MySqlStatement::check_column(int column, Kind kind) const {
    if (!metadata_ || column < 0 || static_cast<std::size_t>(column) >= null_flags_.size()) {
        return std::unexpected(SqlError{ER_WRONG_ARGUMENTS, fmt::format("no column {} in the result", column)});
    }
    const MYSQL_FIELD* field = mysql_fetch_field_direct(metadata_.get(), column);
    const char* wanted = kind == Kind::Integer ? "an integer" : "text or bytes";
    if (null_flags_[column] != 0) {
        return std::unexpected(
            SqlError{column_type_mismatch, fmt::format("column `{}` holds NULL, expected {}", field->name, wanted)});
    }
    const bool fits = kind == Kind::Integer ? is_integer_type(field->type) : is_bytes_type(field->type);
    if (!fits) {
        return std::unexpected(SqlError{column_type_mismatch, fmt::format("column `{}` holds a value of type {}, expected {}",
                                                                          field->name, static_cast<int>(field->type),
                                                                          wanted)});
    }
    return {};
}

std::expected<std::vector<char>, SqlError> MySqlStatement::fetch_bytes(int column) const {
    RETURN_IF_ERROR(check_column(column, Kind::Bytes));
    std::vector<char> bytes(lengths_[column]);
    if (bytes.empty()) return bytes;
    unsigned long length = 0;
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_BLOB;
    bind.buffer = bytes.data();
    bind.buffer_length = bytes.size();
    bind.length = &length;
    if (mysql_stmt_fetch_column(handle(), &bind, column, 0) != 0) return std::unexpected(last_error());
    bytes.resize(std::min<std::size_t>(length, bytes.size()));
    return bytes;
}

std::expected<std::string, SqlError> MySqlStatement::column_text(int column) const {
    ASSIGN_OR_RETURN(auto bytes, fetch_bytes(column));
    return std::string(bytes.begin(), bytes.end());
}

std::expected<std::vector<std::uint8_t>, SqlError> MySqlStatement::column_blob(int column) const {
    ASSIGN_OR_RETURN(auto bytes, fetch_bytes(column));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<std::int64_t, SqlError> MySqlStatement::column_int64(int column) const {
    RETURN_IF_ERROR(check_column(column, Kind::Integer));
    long long value = 0;
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &value;
    bind.is_unsigned = mysql_fetch_field_direct(metadata_.get(), column)->flags & UNSIGNED_FLAG ? 1 : 0;
    if (mysql_stmt_fetch_column(handle(), &bind, column, 0) != 0) return std::unexpected(last_error());
    return static_cast<std::int64_t>(value);
}

bool MySqlStatement::is_unique_violation(const SqlError& error) {
    return error.code == ER_DUP_ENTRY || error.code == ER_DUP_KEY || error.code == ER_DUP_ENTRY_WITH_KEY_NAME;
}

}  // namespace sentrel::drivers
