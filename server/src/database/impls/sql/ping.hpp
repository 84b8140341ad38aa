#pragma once
// The readiness probe of the SQL credential stores: one statement that touches no table.

#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"

namespace sentrel::database {

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::ping() {
    co_return co_await connected(
        [](typename Dialect::Connection& db) { return sql_store::Sql::execute(db, "SELECT 1"); });
}

}  // namespace sentrel::database
