#pragma once
// What every SQL store on SQLite shares: its pool and connection, and how a transaction begins.

#include <string_view>

#include "drivers/sqlite/pool.hpp"
#include "sql/schema_table.hpp"

namespace sentrel::sql::dialects {

struct Sqlite {
    using Pool = drivers::SqlitePool;
    using Connection = drivers::SqliteConnection;

    // Transactions take the write lock when they begin.
    static constexpr std::string_view begin_transaction = "BEGIN IMMEDIATE";
    // The table of the schema versions (sql/schema_version.hpp).
    static constexpr SchemaTable schema_table{
        .exists = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sentrel_schema'",
        .create = "CREATE TABLE IF NOT EXISTS sentrel_schema (store TEXT PRIMARY KEY, version INTEGER NOT NULL)",
    };
};

}  // namespace sentrel::sql::dialects
