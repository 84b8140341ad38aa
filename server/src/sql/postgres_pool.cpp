/*
 * Supplies the generic pool with a function that opens one PostgreSQL connection per call.
 */
#include "sql/postgres_pool.hpp"

namespace sentrel {

boost::asio::awaitable<std::expected<PostgresPool, SqlError>> open_postgres_pool(std::string url,
                                                                                PoolSettings settings) {
    // The cast drops fractions: 1500 ms gives 1 s, 900 ms gives 0.
    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(settings.acquire_timeout);
    // Owns its copies, since `settings` is moved away below.
    auto connect = [url = std::move(url), timeout] { return PostgresConnection::open(url, timeout); };
    CO_ASSIGN_OR_RETURN(auto pool, co_await Pool<PostgresConnection>::open(std::move(connect), std::move(settings)));
    co_return PostgresPool(std::move(pool));
}

}  // namespace sentrel
