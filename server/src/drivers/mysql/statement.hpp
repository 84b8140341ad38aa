#pragma once
// A prepared statement of a MySQL connection (Connector/C). Every call blocks: use it inside
// Lease::run only. A statement must not outlive its connection.
//
// Parameters are bound in order (`?` placeholders) and sent when the statement first runs.
// Column reads check the column's type: NULL or another type is an error naming the column.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/core/kept_statements.hpp"
#include "drivers/core/sql_error.hpp"

struct st_mysql_stmt;
struct st_mysql_res;

namespace sentrel::drivers {

class MySqlConnection;

namespace detail {
void close_statement(st_mysql_stmt* handle) noexcept;
using MySqlKeptStatements = KeptStatements<st_mysql_stmt*, &close_statement>;
// A statement prepared on the server, and whether a MySqlStatement is using it now.
using MySqlPrepared = MySqlKeptStatements::Entry;
}  // namespace detail

class MySqlStatement {
public:
    MySqlStatement(MySqlStatement&& other) noexcept;
    MySqlStatement& operator=(MySqlStatement&&) = delete;
    ~MySqlStatement();

    MySqlStatement& bind_text(std::string_view value);
    MySqlStatement& bind_int64(std::int64_t value);
    MySqlStatement& bind_blob(std::span<const std::uint8_t> value);
    MySqlStatement& bind_null();

    // Runs the statement on the first call; then advances to the next row: true when a row is
    // there, false when the result is done.
    std::expected<bool, SqlError> step();
    // Runs the statement, skipping any rows.
    std::expected<void, SqlError> execute();
    // Rows matched by the last run of an INSERT, UPDATE or DELETE.
    std::int64_t affected_rows() const;

    // Columns of the result; 0 before the statement has run or for statements without rows.
    int column_count() const { return static_cast<int>(null_flags_.size()); }
    bool column_is_null(int column) const;
    std::expected<std::string, SqlError> column_text(int column) const;
    std::expected<std::int64_t, SqlError> column_int64(int column) const;
    std::expected<std::vector<std::uint8_t>, SqlError> column_blob(int column) const;

    // The server refused a row for a duplicate primary or unique key.
    static bool is_unique_violation(const SqlError& error);

private:
    friend class MySqlConnection;
    // `prepared` is the connection's cache entry, given back on destruction, or one of the
    // statement's own (`owned`) that is closed then.
    MySqlStatement(MySqlConnection& connection, detail::MySqlPrepared& prepared,
                   std::unique_ptr<detail::MySqlPrepared> owned);

    struct Null {};
    using Parameter = std::variant<Null, std::int64_t, std::string>;
    enum class Kind { Integer, Bytes };

    std::expected<void, SqlError> run();
    std::expected<void, SqlError> bind_parameters();
    std::expected<void, SqlError> bind_result_columns();
    std::expected<void, SqlError> check_column(int column, Kind kind) const;
    std::expected<std::vector<char>, SqlError> fetch_bytes(int column) const;
    SqlError last_error() const;
    st_mysql_stmt* handle() const { return prepared_->handle; }

    MySqlConnection* connection_;
    detail::MySqlPrepared* prepared_;
    std::unique_ptr<detail::MySqlPrepared> owned_;
    std::vector<Parameter> parameters_;
    std::vector<bool> parameter_is_blob_;
    bool ran_ = false;
    // Per result column: NULL flag and full length of the current row's value.
    std::unique_ptr<st_mysql_res, void (*)(st_mysql_res*)> metadata_;
    std::vector<char> null_flags_;
    std::vector<unsigned long> lengths_;
};

}  // namespace sentrel::drivers
