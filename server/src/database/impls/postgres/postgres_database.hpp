#pragma once
// The credential store on PostgreSQL: the shared SQL store over the PostgreSQL dialect.

#include "database/impls/sql/sql_database.hpp"
#include "database/impls/postgres/postgres_dialect.hpp"

namespace sentrel::database {

using PostgresDatabase = SqlDatabase<PostgresDialect>;

extern template class SqlDatabase<PostgresDialect>;

}  // namespace sentrel::database
