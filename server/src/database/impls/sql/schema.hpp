#pragma once
// The credential schema's start-up: the credential tables and the column additions of older
// databases, then the machine tables, then the first-start seeding if the realm table was empty.
// The dialect lists the steps; each runs its statements in order. A dialect may finish the
// schema with steps of its own once every table exists. Both groups of steps run under the
// schema lock, so instances that start together never run them at once; the seeding comes last,
// so that it never writes a table that another instance is still altering (on MySQL, a fresh
// store's tables are converted to another collation, and the seeding's transaction and the
// conversion could each wait for the other's tables).

#include <array>
#include <cstdint>
#include <string_view>

#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "sql/schema_lock.hpp"

namespace sentrel::database {
namespace sql_store {

struct SchemaStep {
    // Up to three statements; the unused ones stay empty.
    std::array<std::string_view, 3> statements;
    // A COUNT(*) that is above zero once the step is done (a column added after its table's
    // first release); empty when the statements may run at every start.
    std::string_view done_check = {};
};

// The later k8s_roles columns, where the database can add a column only if it does not exist.
inline constexpr SchemaStep k8s_role_columns_if_not_exists[] = {
    {{"ALTER TABLE k8s_roles ADD COLUMN IF NOT EXISTS expected_issuer TEXT"}},
    {{"ALTER TABLE k8s_roles ADD COLUMN IF NOT EXISTS bound_audiences TEXT NOT NULL DEFAULT '[]'"}},
};

template <class Connection>
Result<void> run_step(Connection& db, const SchemaStep& step) {
    if (!step.done_check.empty()) {
        ASSIGN_OR_RETURN(const std::int64_t count, Sql::fetch_integer(db, step.done_check));
        // The count is a 32-bit integer; zero or less means the step is still to do.
        if (static_cast<std::int32_t>(count) > 0) return {};
    }
    for (const auto statement : step.statements) {
        if (!statement.empty()) {
            RETURN_IF_ERROR(Sql::execute(db, statement));
        }
    }
    return {};
}

// The steps up to the realm count: the credential tables; answers whether the store is empty.
template <class Schema, class Connection>
Result<bool> create_credential_tables(Connection& db) {
    return sql::with_schema_lock(
        db,
        [&]() -> Result<bool> {
            for (const auto& step : Schema::credential_steps) RETURN_IF_ERROR(run_step(db, step));
            ASSIGN_OR_RETURN(const std::int64_t realms, Sql::fetch_integer(db, "SELECT COUNT(*) FROM realm"));
            return realms == 0;
        },
        Sql::failed);
}

template <class Schema, class Connection>
Result<void> create_machine_tables(Connection& db) {
    return sql::with_schema_lock(
        db,
        [&]() -> Result<void> {
            for (const auto& step : Schema::machine_steps) RETURN_IF_ERROR(run_step(db, step));
            // Tables older than these columns still work without them: a failed addition is no reason
            // to refuse the start.
            for (const auto& step : Schema::optional_machine_steps) (void)run_step(db, step);
            if constexpr (requires { Schema::finish(db); }) return Schema::finish(db);
            return {};
        },
        Sql::failed);
}

}  // namespace sql_store

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::init() {
    using Schema = typename Dialect::Schema;
    using Connection = typename Dialect::Connection;
    // The seeding uses the store's own operations, so no connection is held across it.
    CO_ASSIGN_OR_RETURN(const bool empty, co_await sql_store::Sql::with_connection(
                                              pool_, sql_store::create_credential_tables<Schema, Connection>));
    CO_RETURN_IF_ERROR(
        co_await sql_store::Sql::with_connection(pool_, sql_store::create_machine_tables<Schema, Connection>));
    if (!empty) co_return std::expected<void, AuthDbError>{};
    co_return co_await initialize_db();
}

}  // namespace sentrel::database
