#pragma once
// What every SQL store on PostgreSQL shares: its pool, whose statements that run alone share the
// per-loop pipelines, its connection, and how a transaction begins.

#include <string_view>

#include "drivers/postgres/pool.hpp"
#include "sql/schema_table.hpp"

namespace sentrel::sql::dialects {

struct Postgres {
    using Pool = drivers::PostgresPool;
    using Connection = drivers::PostgresConnection;

    static constexpr std::string_view begin_transaction = "BEGIN";
    // The table of the schema versions (sql/schema_version.hpp).
    static constexpr SchemaTable schema_table{
        .exists = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND "
                  "table_name = 'sentrel_schema'",
        .create = "CREATE TABLE IF NOT EXISTS sentrel_schema (store TEXT PRIMARY KEY, version BIGINT NOT NULL)",
    };
};

}  // namespace sentrel::sql::dialects
