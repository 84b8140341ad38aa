#pragma once
// Identifiers compare byte for byte on MySQL and MariaDB: their columns take a binary NO PAD
// collation, so neither letter case nor trailing spaces make two names one. The collation is
// picked from what the server offers; tables made with another one are converted.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mysql/connection.hpp"

namespace sentrel::drivers {

// A column that holds identifiers.
struct IdentifierColumn {
    std::string_view table;
    std::string_view column;
};

// "utf8mb4_nopad_bin" on MariaDB, "utf8mb4_0900_bin" on MySQL 8.
std::expected<std::string_view, SqlError> binary_nopad_collation(MySqlConnection& db);

// A foreign key of the schema, which deletes the child rows with their parent.
struct ForeignKey {
    IdentifierColumn child;
    IdentifierColumn parent;
};

// Converts each existing table that has one of `columns` in another collation to utf8mb4 with
// `collation`. The server refuses to change a column under a foreign key, so `foreign_keys` of
// those tables are dropped first; afterwards every one of them missing between existing tables
// is added again (without checking old rows, which may differ from their parent in letter
// case), which also mends a conversion that stopped half-way.
std::expected<void, SqlError> convert_identifier_tables(MySqlConnection& db, std::string_view collation,
                                                        std::span<const IdentifierColumn> columns,
                                                        std::span<const ForeignKey> foreign_keys);

}  // namespace sentrel::drivers
