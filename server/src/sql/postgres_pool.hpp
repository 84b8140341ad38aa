#pragma once
// The PostgreSQL connection pool of the credential and session stores.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sql/connection_pool.hpp"
#include "sql/postgres_connection.hpp"

namespace sentrel {

using PostgresPool = Pool<PostgresConnection>;

// Opens a pool on `url` (see Pool::open); each new connection gets the acquire time-out as its
// connect deadline.
boost::asio::awaitable<std::expected<PostgresPool, SqlError>> open_postgres_pool(std::string url,
                                                                                PoolSettings settings);

}  // namespace sentrel
