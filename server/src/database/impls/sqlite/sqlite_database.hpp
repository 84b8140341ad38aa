#pragma once
// The credential store on SQLite: the shared SQL store over the SQLite dialect.

#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sqlite/sqlite_dialect.hpp"

namespace sentrel::database {

using SqliteDatabase = SqlDatabase<SqliteDialect>;

extern template class SqlDatabase<SqliteDialect>;

}  // namespace sentrel::database
