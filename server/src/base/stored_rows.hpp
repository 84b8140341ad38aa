#pragma once
// The rows of a store's tables as they are stored, for moving them between stores of any backend
// (sentrel --copy-stores): every backend reads and writes the same shape of each table, whatever
// its own column types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sentrel::base {

// What a column holds, whatever type a backend gives it: a boolean may be an integer, JSON a
// document or its text.
enum class ColumnType { text, integer, boolean, bytes, json };

struct StoredColumn {
    std::string_view name;
    ColumnType type;
};

// A table as a copy moves it: its columns in order, the first `key_columns` of them its primary key.
struct StoredTable {
    std::string_view name;
    std::span<const StoredColumn> columns;
    std::size_t key_columns;
};

// NULL, or the column's value: an integer, a boolean, a text (JSON too) or bytes.
using StoredValue = std::variant<std::monostate, std::int64_t, bool, std::string, std::vector<std::uint8_t>>;
// One value per column of its table, in the table's order.
using StoredRow = std::vector<StoredValue>;

// Rows of one table in the order the store keeps them, and where the next page starts: passed
// back as it is to read on; none after the last page.
struct RowPage {
    std::vector<StoredRow> rows;
    std::optional<StoredRow> next;
};

}  // namespace sentrel::base
