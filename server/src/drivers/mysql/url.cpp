#include "drivers/mysql/url.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/url_port.hpp"

namespace sentrel::drivers {

std::expected<MySqlConnectOptions, std::string> parse_mysql_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("invalid MySQL URL: {}", parsed.error().message()));
    const auto& uri = *parsed;
    if (uri.scheme() != "mysql") return std::unexpected("invalid MySQL URL: the scheme must be mysql");
    if (uri.has_query() || uri.has_fragment()) {
        return std::unexpected("invalid MySQL URL: query options and fragments are not supported");
    }
    MySqlConnectOptions options;
    if (!uri.encoded_host().empty()) options.host = uri.host_address();
    if (uri.has_port()) {
        const auto port = base::read_url_port(uri.port());
        if (!port) return std::unexpected("invalid MySQL URL: the port must be a number from 1 to 65535");
        options.port = *port;
    }
    options.user = uri.user();
    options.password = uri.password();
    std::string path = uri.path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.find('/') != std::string::npos) {
        return std::unexpected("invalid MySQL URL: the path must name one database");
    }
    options.database = std::move(path);
    return options;
}

}  // namespace sentrel::drivers
