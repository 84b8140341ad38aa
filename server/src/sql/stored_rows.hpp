#pragma once
// A table's rows as they are stored, read in pages by key and written back unchanged, on any SQL
// dialect: the copy between stores. The statements are built from the table's shape, which
// is a constant of the store (base/stored_rows.hpp), never from outside input.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/stored_rows.hpp"
#include "drivers/core/sql_statement.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sql/access.hpp"
#include "sql/placeholder_list.hpp"

namespace sentrel::sql::stored_rows {

inline std::string column_names(std::span<const base::StoredColumn> columns) {
    std::string out;
    for (const auto& column : columns) out += fmt::format("{}{}", out.empty() ? "" : ", ", column.name);
    return out;
}

// The page of `limit` rows in key order, after the key bound first where `after`.
inline std::string select_page(const base::StoredTable& table, bool after, std::size_t limit) {
    const std::string key = column_names(table.columns.first(table.key_columns));
    const std::string where =
        after ? fmt::format(" WHERE ({}) > ({})", key, question_marks(table.key_columns)) : "";
    return fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT {}", column_names(table.columns), table.name, where, key,
                       limit);
}

inline std::string insert_row(const base::StoredTable& table) {
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table.name, column_names(table.columns),
                       question_marks(table.columns.size()));
}

template <class Sql>
typename Sql::Error wrong_value(const base::StoredTable& table, const base::StoredColumn& column) {
    return Sql::failed({0, fmt::format("column {} of {} holds a value of another type", column.name, table.name)});
}

// Binds `value` as what its column holds.
template <class Sql, drivers::SqlStatement S>
typename Sql::template Result<void> bind_stored(S& statement, const base::StoredTable& table,
                                                const base::StoredColumn& column, const base::StoredValue& value) {
    using base::ColumnType;
    return std::visit(
        [&]<class V>(const V& held) -> typename Sql::template Result<void> {
            if constexpr (std::is_same_v<V, std::monostate>) {
                return Sql::bind_value(statement, std::nullopt);
            } else if constexpr (std::is_same_v<V, std::string>) {
                if (column.type == ColumnType::json) return Sql::bind_value(statement, Json{held});
                if (column.type == ColumnType::text) return Sql::bind_value(statement, std::string_view(held));
            } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                if (column.type == ColumnType::bytes) return Sql::bind_value(statement, std::span<const std::uint8_t>(held));
            } else if constexpr (std::is_same_v<V, bool>) {
                if (column.type == ColumnType::boolean) return Sql::bind_value(statement, held);
            } else {
                if (column.type == ColumnType::integer) return Sql::bind_value(statement, held);
            }
            return std::unexpected(wrong_value<Sql>(table, column));
        },
        value);
}

// The column's value as its type says; NULL as such.
template <class Sql, class Row>
typename Sql::template Result<base::StoredValue> read_stored(const Row& row, int index,
                                                            const base::StoredColumn& column) {
    using base::ColumnType;
    if (row.is_null(index)) return base::StoredValue{};
    const auto read = [&]<class T>(T value) -> typename Sql::template Result<base::StoredValue> {
        RETURN_IF_ERROR(row.read(Into{index, value}));
        return base::StoredValue(std::move(value));
    };
    switch (column.type) {
        case ColumnType::text: return read(std::string());
        case ColumnType::integer: return read(std::int64_t{0});
        case ColumnType::boolean: return read(false);
        case ColumnType::bytes: return read(std::vector<std::uint8_t>());
        case ColumnType::json: {
            ASSIGN_OR_RETURN(auto text, row.json(index));
            return base::StoredValue(std::move(text).value_or(""));
        }
    }
    return base::StoredValue{};
}

// Up to `limit` rows of `table` after the key of `after` (none: from the first), and where the
// next page starts: after the last row's key, while the page was full.
template <class Sql, drivers::SqlConnection C>
typename Sql::template Result<base::RowPage> read_page(C& db, const base::StoredTable& table,
                                                       const std::optional<base::StoredRow>& after,
                                                       std::size_t limit) {
    if (after && after->size() != table.key_columns) {
        return std::unexpected(Sql::failed({0, fmt::format("a page of {} cannot start after that key", table.name)}));
    }
    ASSIGN_OR_RETURN(auto statement, db.prepare(select_page(table, after.has_value(), limit)), Sql::failed);
    if (after) {
        for (std::size_t i = 0; i < after->size(); ++i) {
            RETURN_IF_ERROR(bind_stored<Sql>(statement, table, table.columns[i], (*after)[i]));
        }
    }
    const auto from_row = [&](const typename Sql::template Row<drivers::StatementOf<C>>& row)
        -> typename Sql::template Result<base::StoredRow> {
        base::StoredRow values;
        values.reserve(table.columns.size());
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            ASSIGN_OR_RETURN(auto value, read_stored<Sql>(row, static_cast<int>(i), table.columns[i]));
            values.push_back(std::move(value));
        }
        return values;
    };
    base::RowPage page;
    ASSIGN_OR_RETURN(page.rows, Sql::all_rows(statement, from_row));
    if (page.rows.size() == limit && limit > 0) {
        const auto& last = page.rows.back();
        page.next.emplace(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(table.key_columns));
    }
    return page;
}

// Inserts every row as it is, in one transaction on `db`; a row that does not fit the table
// fails the whole page.
template <class Dialect, class Sql, drivers::SqlConnection C>
typename Sql::template Result<std::uint64_t> write_page(C& db, const base::StoredTable& table,
                                                        std::span<const base::StoredRow> rows) {
    const std::string insert = insert_row(table);
    ASSIGN_OR_RETURN(auto transaction, Sql::template Transaction<C>::begin(db, Dialect::begin_transaction));
    for (const auto& row : rows) {
        if (row.size() != table.columns.size()) {
            return std::unexpected(Sql::failed(
                {0, fmt::format("a row of {} has {} values for {} columns", table.name, row.size(), table.columns.size())}));
        }
        ASSIGN_OR_RETURN(auto statement, db.prepare(insert), Sql::failed);
        for (std::size_t i = 0; i < row.size(); ++i) {
            RETURN_IF_ERROR(bind_stored<Sql>(statement, table, table.columns[i], row[i]));
        }
        RETURN_IF_ERROR(statement.execute(), Sql::failed);
    }
    RETURN_IF_ERROR(transaction.commit());
    return rows.size();
}

}  // namespace sentrel::sql::stored_rows
