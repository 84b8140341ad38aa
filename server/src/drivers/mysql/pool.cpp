#include "drivers/mysql/pool.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "drivers/mysql/url.hpp"

namespace sentrel::drivers {

boost::asio::awaitable<std::expected<MySqlPool, SqlError>> open_mysql_pool(std::string_view url,
                                                                          PoolSettings settings) {
    auto options = parse_mysql_url(url);
    if (!options) co_return std::unexpected(SqlError{0, std::move(options.error())});
    options->connect_timeout_secs = static_cast<unsigned int>(
        std::clamp<std::int64_t>(settings.connect_timeout.count(), 0, std::numeric_limits<unsigned int>::max()));
    auto connect = [options = std::move(*options)] { return MySqlConnection::open(options); };
    co_return co_await MySqlPool::open(std::move(connect), std::move(settings));
}

}  // namespace sentrel::drivers
