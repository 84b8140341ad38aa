#pragma once
// The SQLite connection pool of the credential and session stores.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "sql/connection_pool.hpp"
#include "sql/sqlite_connection.hpp"
#include "sql/sqlite_url.hpp"

namespace sentrel {

using SqlitePool = Pool<SqliteConnection>;

// Opens a pool on `options` (see Pool::open). A database in memory is one database for all
// connections of the pool and lives as long as the pool, however many connections are open.
boost::asio::awaitable<std::expected<SqlitePool, SqlError>> open_sqlite_pool(SqliteConnectOptions options,
                                                                            PoolSettings settings);

}  // namespace sentrel
