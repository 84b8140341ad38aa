/*
 * Reads typed values out of a libpq result that PgResult owns and frees. The typed readers go
 * through raw(), which checks position, column type and NULL before giving a view of the bytes;
 * each reader then decodes or copies that view, so what it returns outlives the result. An object
 * with no result acts as one with zero rows.
 */
#include "drivers/postgres/result.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "drivers/postgres/type_oids.hpp"

namespace sentrel::drivers {
namespace {

using namespace detail;

// Takes one to eight bytes; with none, the shift below would be by 64 bits, which is undefined.
std::int64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
    // Sign-extend values narrower than 64 bits.
    const unsigned unused = 64 - 8 * static_cast<unsigned>(bytes.size());
    // Moves the value's sign bit to the top, then shifts back arithmetically. The two bytes FF FE
    // give 65534, and a shift of 48 each way makes it -2.
    return unused == 0 ? static_cast<std::int64_t>(value)
                       : static_cast<std::int64_t>(value << unused) >> unused;
}

}  // namespace

PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        // PQclear accepts null, so an empty target needs no check.
        PQclear(result_);
        result_ = std::exchange(other.result_, nullptr);
    }
    return *this;
}

PgResult::~PgResult() { PQclear(result_); }

int PgResult::rows() const { return PQntuples(result_); }

std::int64_t PgResult::affected() const {
    const char* count = PQcmdTuples(result_);
    // libpq gives an empty string for commands without a row count, on which stoll would throw.
    return count && *count ? std::stoll(count) : 0;
}

// libpq also answers 1 for a position outside the result, so a missing row reads as NULL here.
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }

// The view points into the result's memory and is valid until the result is cleared or replaced.
std::expected<std::string_view, SqlError> PgResult::raw(int row, int column, std::span<const unsigned> types,
                                                        std::string_view wanted) const {
    if (row < 0 || row >= rows() || column < 0 || column >= PQnfields(result_)) {
        return std::unexpected(SqlError{0, fmt::format("no column {} in row {} of the result", column, row)});
    }
    const char* name = PQfname(result_, column);
    // Checked before NULL, so a column of the wrong type is reported even in rows where it is
    // NULL.
    if (std::ranges::find(types, PQftype(result_, column)) == types.end()) {
        return std::unexpected(SqlError{0, fmt::format("column `{}` has type OID {}, expected {}", name ? name : "?",
                                                       PQftype(result_, column), wanted)});
    }
    if (is_null(row, column)) {
        return std::unexpected(SqlError{0, fmt::format("column `{}` is NULL, expected {}", name ? name : "?", wanted)});
    }
    // The length comes from libpq because binary values may hold zero bytes.
    return std::string_view(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::expected<std::string, SqlError> PgResult::text(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, text_types, "TEXT"));
    return std::string(value);
}

std::expected<std::int64_t, SqlError> PgResult::int64(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, integer_types, "an integer"));
    return big_endian(value);
}

std::expected<bool, SqlError> PgResult::boolean(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, bool_types, "BOOLEAN"));
    return !value.empty() && value[0] != 0;
}

std::expected<std::vector<std::uint8_t>, SqlError> PgResult::bytea(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, bytea_types, "BYTEA"));
    return std::vector<std::uint8_t>(value.begin(), value.end());
}

std::expected<std::string, SqlError> PgResult::json(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, json_types, "JSONB"));
    // Binary JSONB starts with its format version, 1; JSON is sent as its text.
    if (PQftype(result_, column) == jsonb_oid) {
        if (value.empty() || value[0] != 1) return std::unexpected(SqlError{0, "unsupported JSONB format version"});
        value.remove_prefix(1);
    }
    return std::string(value);
}

}  // namespace sentrel::drivers
