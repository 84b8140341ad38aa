#pragma once
// The SQLite connection pool of the credential and session stores.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "drivers/core/connection_pool.hpp"
#include "drivers/sqlite/connection.hpp"
#include "drivers/sqlite/url.hpp"

namespace sentrel::drivers {

using SqlitePool = Pool<SqliteConnection>;

// Opens a pool on `options` (see Pool::open). A database in memory is one database for all
// connections of the pool and lives as long as the pool, however many connections are open.
boost::asio::awaitable<std::expected<SqlitePool, SqlError>> open_sqlite_pool(SqliteConnectOptions options,
                                                                            PoolSettings settings);

}  // namespace sentrel::drivers
