#pragma once
// The MySQL connection pool of the credential and session stores.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "drivers/core/connection_pool.hpp"
#include "drivers/mysql/connection.hpp"

namespace sentrel::drivers {

using MySqlPool = Pool<MySqlConnection>;

// Opens a pool on the server that `url` names (see Pool::open); connecting waits at most the
// settings' acquire time-out. A URL that cannot be parsed fails like a refused connection.
boost::asio::awaitable<std::expected<MySqlPool, SqlError>> open_mysql_pool(std::string_view url,
                                                                          PoolSettings settings);

}  // namespace sentrel::drivers
