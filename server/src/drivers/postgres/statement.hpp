#pragma once
// A PostgreSQL statement in the shape of the other drivers' prepared statements.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/core/sql_error.hpp"
#include "drivers/postgres/params.hpp"
#include "drivers/postgres/result.hpp"

namespace sentrel::drivers {

class PostgresConnection;


// One statement on a connection, in the shape of the other drivers' prepared statements: values
// are bound in placeholder order and sent when the statement first runs; rows are then stepped
// through one by one.
class PgStatement {
public:
    PgStatement(PostgresConnection& db, std::string_view sql) : db_(&db), sql_(sql), result_(nullptr) {}
    // A statement that runs where its owner sends it (PostgresPool::run_alone), then takes its result.
    explicit PgStatement(std::string_view sql) : db_(nullptr), sql_(sql) {}
    const std::string& sql() const { return sql_; }
    const PgParams& params() const { return params_; }
    void take_result(PgResult result) {
        result_ = std::move(result);
        ran_ = true;
    }

    PgStatement& bind_text(std::string_view value);
    PgStatement& bind_int64(std::int64_t value);
    PgStatement& bind_bool(bool value);
    PgStatement& bind_blob(std::span<const std::uint8_t> value);
    PgStatement& bind_json(std::string_view json);
    PgStatement& bind_text_array(std::span<const std::string> values);
    PgStatement& bind_null();

    // Runs the statement on the first call; then advances to the next row: true when a row is
    // there, false when the result is done.
    std::expected<bool, SqlError> step();
    // Runs the statement, skipping any rows.
    std::expected<void, SqlError> execute();
    // Rows changed by the run of an INSERT, UPDATE or DELETE.
    std::int64_t affected_rows() const;

    bool column_is_null(int column) const;
    std::expected<std::string, SqlError> column_text(int column) const;
    std::expected<std::int64_t, SqlError> column_int64(int column) const;
    std::expected<bool, SqlError> column_bool(int column) const;
    std::expected<std::vector<std::uint8_t>, SqlError> column_blob(int column) const;
    std::expected<std::string, SqlError> column_json(int column) const;

    // A PRIMARY KEY or UNIQUE constraint refused the row (SQLSTATE 23505).
    static bool is_unique_violation(const SqlError& error);

private:
    PostgresConnection* db_;
    std::string sql_;
    PgParams params_;
    // Empty until the statement has run; reads of an empty result fail as reads of no row.
    PgResult result_;
    bool ran_ = false;
    int row_ = -1;
};

}  // namespace sentrel::drivers
