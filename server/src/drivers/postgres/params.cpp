/*
 * Collects a statement's parameters as three parallel lists of type, value and format, which
 * PostgresConnection reads when it sends. Each chained call appends one entry to every list, so
 * call order is placeholder order.
 */
#include "drivers/postgres/params.hpp"

#include <utility>

#include "drivers/postgres/type_oids.hpp"

namespace sentrel::drivers {
namespace {

using namespace detail;

// An element of a text-array literal: quoted, with quotes and backslashes escaped.
std::string array_element(std::string_view value) {
    // Quoting keeps commas, braces and empty strings inside one element: a"b becomes "a\"b".
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

void PgParams::add(unsigned type, std::optional<std::string> value, int format) {
    types_.push_back(type);
    values_.push_back(std::move(value));
    formats_.push_back(format);
}

PgParams& PgParams::text(std::string_view value) {
    add(text_oid, std::string(value), text_format);
    return *this;
}

PgParams& PgParams::int64(std::int64_t value) {
    add(int8_oid, std::to_string(value), text_format);
    return *this;
}

PgParams& PgParams::boolean(bool value) {
    add(bool_oid, value ? "t" : "f", text_format);
    return *this;
}

PgParams& PgParams::bytea(std::span<const std::uint8_t> value) {
    // Binary format carries the bytes unescaped, zeros included; the string is only their
    // container.
    add(bytea_oid, std::string(value.begin(), value.end()), binary_format);
    return *this;
}

PgParams& PgParams::jsonb(std::string_view json) {
    add(jsonb_oid, std::string(json), text_format);
    return *this;
}

PgParams& PgParams::text_array(std::span<const std::string> values) {
    // The elements a and b,c give {"a","b,c"}; an empty span gives {}, an empty array rather than
    // NULL.
    std::string literal = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) literal += ',';
        literal += array_element(values[i]);
    }
    add(text_array_oid, literal + "}", text_format);
    return *this;
}

PgParams& PgParams::null() {
    // Type 0 leaves the server to infer the type.
    add(0, std::nullopt, text_format);
    return *this;
}

}  // namespace sentrel::drivers
