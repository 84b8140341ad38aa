/*
 * Finds the server's collation for identifiers and moves existing tables to it, with
 * information_schema lookups and ALTER TABLE statements on one connection. The conversion lists
 * the tables that are off the collation, drops the foreign keys touching them, converts them and
 * then adds back the keys found missing. No progress is recorded: what is left to do is read from
 * the schema. The server commits each ALTER TABLE by itself, so an error leaves the earlier steps
 * done and a later call takes up the rest.
 */
#include "drivers/mysql/collation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

// MariaDB's name first; MySQL 8 has only the second.
constexpr std::array<std::string_view, 2> binary_nopad_collations{"utf8mb4_nopad_bin", "utf8mb4_0900_bin"};

// The first column of every row, as text.
std::expected<std::vector<std::string>, SqlError> texts(MySqlConnection& db, std::string_view sql,
                                                        std::span<const std::string_view> params) {
    ASSIGN_OR_RETURN(auto statement, db.prepare(sql));
    for (const auto param : params) statement.bind_text(param);
    std::vector<std::string> values;
    for (;;) {
        ASSIGN_OR_RETURN(const bool has_row, statement.step());
        if (!has_row) return values;
        ASSIGN_OR_RETURN(auto value, statement.column_text(0));
        values.push_back(std::move(value));
    }
}

// Names cannot be bound as parameters, so they go into the statement between backticks, with a
// backtick inside doubled: a`b becomes `a``b`.
std::string quoted_name(std::string_view name) {
    std::string quoted = "`";
    for (const char c : name) quoted += c == '`' ? std::string_view("``") : std::string_view(&c, 1);
    return quoted + "`";
}

// The existing tables of `columns` where a column has another collation, each once.
std::expected<std::vector<std::string>, SqlError> tables_off_collation(MySqlConnection& db,
                                                                       std::string_view collation,
                                                                       std::span<const IdentifierColumn> columns) {
    // Columns that hold no text have a null COLLATION_NAME, which <> does not match, so they do
    // not bring in their table.
    std::string sql =
        "SELECT DISTINCT TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "COLLATION_NAME <> ? AND (";
    std::vector<std::string_view> params{collation};
    for (const auto& column : columns) {
        // The collation is already the first parameter, so a size above 1 means that a column came
        // before. Two columns give two pairs joined by one OR, and five parameters in the order of
        // the question marks.
        if (params.size() > 1) sql += " OR ";
        sql += "(TABLE_NAME = ? AND COLUMN_NAME = ?)";
        params.push_back(column.table);
        params.push_back(column.column);
    }
    return texts(db, sql + ")", params);
}

// The names of the constraints that make `key`.
std::expected<std::vector<std::string>, SqlError> constraint_names(MySqlConnection& db, const ForeignKey& key) {
    const std::array<std::string_view, 4> params{key.child.table, key.child.column, key.parent.table,
                                                 key.parent.column};
    return texts(db,
                 "SELECT CONSTRAINT_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
                 "AND TABLE_NAME = ? AND COLUMN_NAME = ? AND REFERENCED_TABLE_NAME = ? AND REFERENCED_COLUMN_NAME = ?",
                 params);
}

std::expected<bool, SqlError> both_tables_exist(MySqlConnection& db, const ForeignKey& key) {
    const std::array<std::string_view, 2> params{key.child.table, key.parent.table};
    ASSIGN_OR_RETURN(const auto found,
                     texts(db,
                           "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                           "TABLE_NAME IN (?, ?)",
                           params));
    // A key from a table to itself names one table twice, and IN then finds one row, not two.
    return found.size() == (key.child.table == key.parent.table ? 1u : 2u);
}

std::expected<void, SqlError> drop_foreign_key(MySqlConnection& db, const ForeignKey& key) {
    // Keys are added below without a constraint name, so the server chooses one and it has to be
    // looked up. With no match the loop does nothing.
    ASSIGN_OR_RETURN(const auto names, constraint_names(db, key));
    for (const auto& name : names) {
        RETURN_IF_ERROR(db.execute(
            fmt::format("ALTER TABLE {} DROP FOREIGN KEY {}", quoted_name(key.child.table), quoted_name(name))));
    }
    return {};
}

std::expected<void, SqlError> add_foreign_key_unchecked(MySqlConnection& db, const ForeignKey& key) {
    RETURN_IF_ERROR(db.execute("SET SESSION foreign_key_checks = 0"));
    // The outcome is held back until the checks are on again. If both statements fail, the caller
    // gets the error of the ALTER TABLE.
    auto added = db.execute(fmt::format("ALTER TABLE {} ADD FOREIGN KEY ({}) REFERENCES {}({}) ON DELETE CASCADE",
                                        quoted_name(key.child.table), quoted_name(key.child.column),
                                        quoted_name(key.parent.table), quoted_name(key.parent.column)));
    // The connection goes back to the pool: it must check keys again whatever happened.
    auto restored = db.execute("SET SESSION foreign_key_checks = 1");
    RETURN_IF_ERROR(std::move(added));
    return restored;
}

std::expected<void, SqlError> restore_missing_foreign_keys(MySqlConnection& db,
                                                           std::span<const ForeignKey> foreign_keys) {
    for (const auto& key : foreign_keys) {
        ASSIGN_OR_RETURN(const bool tables_exist, both_tables_exist(db, key));
        if (!tables_exist) continue;
        ASSIGN_OR_RETURN(const auto names, constraint_names(db, key));
        if (names.empty()) {
            RETURN_IF_ERROR(add_foreign_key_unchecked(db, key));
        }
    }
    return {};
}

}  // namespace

std::expected<std::string_view, SqlError> binary_nopad_collation(MySqlConnection& db) {
    ASSIGN_OR_RETURN(const auto offered,
                     texts(db, "SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN (?, ?)",
                           binary_nopad_collations));
    // The order of the array decides, not that of the rows. The view returned points to a
    // constant, so it outlives `offered`.
    for (const auto name : binary_nopad_collations) {
        if (std::ranges::find(offered, name) != offered.end()) return name;
    }
    return std::unexpected(SqlError{
        .code = 0,
        .message = fmt::format("the server offers no binary NO PAD collation for identifiers (neither {} nor {})",
                               binary_nopad_collations[0], binary_nopad_collations[1])});
}

std::expected<void, SqlError> convert_identifier_tables(MySqlConnection& db, std::string_view collation,
                                                        std::span<const IdentifierColumn> columns,
                                                        std::span<const ForeignKey> foreign_keys) {
    ASSIGN_OR_RETURN(const auto tables, tables_off_collation(db, collation, columns));
    const auto converted = [&](std::string_view table) { return std::ranges::find(tables, table) != tables.end(); };
    for (const auto& key : foreign_keys) {
        // Both columns of a key must share one collation, so the key stands in the way whichever
        // of its two tables is converted.
        if (converted(key.child.table) || converted(key.parent.table)) {
            RETURN_IF_ERROR(drop_foreign_key(db, key));
        }
    }
    for (const auto& table : tables) {
        RETURN_IF_ERROR(db.execute(fmt::format("ALTER TABLE {} CONVERT TO CHARACTER SET utf8mb4 COLLATE {}",
                                               quoted_name(table), collation)));
    }
    // Runs even when `tables` is empty: an earlier call may have converted the last table and
    // stopped before its keys were back.
    return restore_missing_foreign_keys(db, foreign_keys);
}

}  // namespace sentrel::drivers
