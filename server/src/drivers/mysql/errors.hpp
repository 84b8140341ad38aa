#pragma once
// The errors of the MySQL client library as SqlError, and what their codes mean for the
// connection and its statements.

#include "drivers/core/sql_error.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace sentrel::drivers::detail {

SqlError connection_error(st_mysql* db);
SqlError statement_error(st_mysql_stmt* handle);


// Errors after which the connection cannot be used again: the client library does not reconnect.
bool means_connection_lost(unsigned int code);

// The tables of a statement changed since it was prepared: the server asks for a new prepare, or
// the result has another number of columns than the library knows of.
bool needs_new_prepare(unsigned int code);

// Errors after which a statement's handle on the server is gone or stale, so it is not kept.
bool invalidates_statement(unsigned int code);

}  // namespace sentrel::drivers::detail
