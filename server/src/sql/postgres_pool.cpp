#include "sql/postgres_pool.hpp"

namespace sentrel {

boost::asio::awaitable<std::expected<PostgresPool, SqlError>> open_postgres_pool(std::string url,
                                                                                PoolSettings settings) {
    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(settings.acquire_timeout);
    auto connect = [url = std::move(url), timeout] { return PostgresConnection::open(url, timeout); };
    co_return co_await PostgresPool::open(std::move(connect), std::move(settings));
}

}  // namespace sentrel
