#pragma once
// The credential store on MySQL: the shared SQL store over the MySQL dialect.

#include "database/impls/sql/sql_database.hpp"
#include "database/impls/mysql/mysql_dialect.hpp"

namespace sentrel::database {

using MySqlDatabase = SqlDatabase<MySqlDialect>;

extern template class SqlDatabase<MySqlDialect>;

}  // namespace sentrel::database
