#pragma once
// The rows of a PostgreSQL statement, in binary form, read with checks of each column's type:
// a NULL or a column of another type is an error naming the column.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/core/sql_error.hpp"

struct pg_result;

namespace sentrel::drivers {

class PostgresConnection;
class PgStatement;


// The rows of one statement.
class PgResult {
public:
    // No result yet.
    PgResult() noexcept : result_(nullptr) {}
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&& other) noexcept;
    ~PgResult();

    int rows() const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    std::int64_t affected() const;

    bool is_null(int row, int column) const;
    std::expected<std::string, SqlError> text(int row, int column) const;
    std::expected<std::int64_t, SqlError> int64(int row, int column) const;
    std::expected<bool, SqlError> boolean(int row, int column) const;
    std::expected<std::vector<std::uint8_t>, SqlError> bytea(int row, int column) const;
    // A JSON or JSONB column as its JSON text.
    std::expected<std::string, SqlError> json(int row, int column) const;

private:
    friend class PostgresConnection;
    friend class PgStatement;
    explicit PgResult(pg_result* result) : result_(result) {}

    std::expected<std::string_view, SqlError> raw(int row, int column, std::span<const unsigned> types,
                                                  std::string_view wanted) const;

    pg_result* result_;
};

}  // namespace sentrel::drivers
