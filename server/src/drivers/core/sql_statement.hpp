#pragma once
// The statement interface that every SQL driver wrapper implements, so that binding, running and
// reading rows are written once above the drivers.
//
// A statement binds its parameters in placeholder order, runs on its first step and then steps
// through its rows; the typed column reads of the current row fail on NULL or another type.
// Drivers with a native boolean or JSON type add bind_bool / column_bool and bind_json /
// column_json; the others store booleans as integers and JSON as text. A driver with a text
// array type adds bind_text_array.

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "drivers/core/sql_error.hpp"

namespace sentrel::drivers {

template <class S>
concept SqlStatement = std::move_constructible<S> && requires(S& statement, const S& row, std::string_view text,
                                                   std::int64_t integer, std::span<const std::uint8_t> bytes,
                                                   int column, const SqlError& error) {
    statement.bind_text(text);
    statement.bind_int64(integer);
    statement.bind_blob(bytes);
    statement.bind_null();
    { statement.step() } -> std::same_as<std::expected<bool, SqlError>>;
    { statement.execute() } -> std::same_as<std::expected<void, SqlError>>;
    { row.affected_rows() } -> std::same_as<std::int64_t>;
    { row.column_is_null(column) } -> std::same_as<bool>;
    { row.column_text(column) } -> std::same_as<std::expected<std::string, SqlError>>;
    { row.column_int64(column) } -> std::same_as<std::expected<std::int64_t, SqlError>>;
    { row.column_blob(column) } -> std::same_as<std::expected<std::vector<std::uint8_t>, SqlError>>;
    { S::is_unique_violation(error) } -> std::same_as<bool>;
};

template <class S>
concept HasNativeBool = requires(S& statement, const S& row, int column) {
    statement.bind_bool(true);
    { row.column_bool(column) } -> std::same_as<std::expected<bool, SqlError>>;
};

template <class S>
concept HasNativeJson = requires(S& statement, const S& row, std::string_view json, int column) {
    statement.bind_json(json);
    { row.column_json(column) } -> std::same_as<std::expected<std::string, SqlError>>;
};

template <class S>
concept HasTextArray = requires(S& statement, std::span<const std::string> texts) { statement.bind_text_array(texts); };

// The statement type of a connection: what its prepare(sql) gives.
template <class C>
using StatementOf = typename std::invoke_result_t<decltype(&C::prepare), C&, std::string_view>::value_type;

// A connection prepares statements and runs parameterless text (transaction control, DDL).
template <class C>
concept SqlConnection = SqlStatement<StatementOf<C>> && requires(C& db, std::string_view sql) {
    { db.execute(sql).has_value() } -> std::same_as<bool>;
    { db.execute(sql).error() } -> std::convertible_to<const SqlError&>;
};

}  // namespace sentrel::drivers
