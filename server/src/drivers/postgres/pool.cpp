/*
 * Builds the pool from a callback that opens one connection, then wraps it with as many lanes as
 * it may hold connections.
 */
#include "drivers/postgres/pool.hpp"

namespace sentrel::drivers {

boost::asio::awaitable<std::expected<PostgresPool, SqlError>> open_postgres_pool(std::string url,
                                                                                PoolSettings settings) {
    // Read here because `settings` is moved into the pool below.
    const std::size_t lanes = settings.max_connections;
    auto connect = [url = std::move(url), timeout = settings.connect_timeout] {
        return PostgresConnection::open(url, timeout);
    };
    CO_ASSIGN_OR_RETURN(auto pool, co_await Pool<PostgresConnection>::open(std::move(connect), std::move(settings)));
    co_return PostgresPool(std::move(pool), lanes);
}

}  // namespace sentrel::drivers
