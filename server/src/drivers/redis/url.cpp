/*
 * Turns a Redis URL into connect options, or into a text that says why it is refused. The generic
 * URI parser splits the text first, then the scheme picks one of two readings: TCP takes the
 * database from the path, a Unix socket takes it from the query since its path names the socket.
 * Parts that are absent leave the defaults of RedisConnectOptions.
 */
#include "drivers/redis/url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/url_port.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

std::unexpected<std::string> invalid_url(std::string_view why) {
    return std::unexpected(fmt::format("invalid Redis URL: {}", why));
}

std::expected<std::int64_t, std::string> parse_database(std::string_view text) {
    std::int64_t database = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), database);
    // from_chars stops at the first character that is no digit and still succeeds: "3x" gives 3,
    // and only the check of `end` refuses it. "-1" parses whole and is refused by its sign.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || database < 0) {
        return invalid_url(fmt::format("the database must be a non-negative number, not '{}'", text));
    }
    return database;
}

}  // namespace

std::expected<RedisConnectOptions, std::string> parse_redis_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return invalid_url(parsed.error().message());
    const auto& uri = *parsed;
    if (uri.has_fragment()) return invalid_url("fragments are not supported");
    RedisConnectOptions options;
    options.user = uri.user();
    options.password = uri.password();
    const std::string scheme = uri.scheme();
    if (scheme == "redis" || scheme == "rediss") {
        options.tls = scheme == "rediss";
        if (uri.has_query()) return invalid_url("query options are not supported over TCP");
        if (!uri.encoded_host().empty()) options.host = uri.host_address();
        if (uri.has_port()) {
            const auto port = base::read_url_port(uri.port());
            if (!port) return invalid_url("the port must be a number from 1 to 65535");
            options.port = *port;
        }
        std::string path = uri.path();
        // "/2" becomes "2"; a bare "/" becomes empty and keeps the default database.
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        if (!path.empty()) {
            ASSIGN_OR_RETURN(options.database, parse_database(path));
        }
        return options;
    }
    if (scheme == "redis+unix" || scheme == "unix") {
        if (!uri.encoded_host().empty() || uri.has_port()) {
            return invalid_url("a socket URL names a path, not a host");
        }
        // The leading slash stays here, as it is part of the socket's file name.
        options.socket_path = uri.path();
        if (options.socket_path.empty()) return invalid_url("the socket path is missing");
        for (const auto& param : uri.params()) {
            if (param.key != "db") return invalid_url(fmt::format("unknown query option '{}'", param.key));
            // When "db" is repeated, each value must parse and the last one counts.
            ASSIGN_OR_RETURN(options.database, parse_database(param.value));
        }
        return options;
    }
    return invalid_url(fmt::format("unsupported scheme '{}' (redis, redis+unix or unix)", scheme));
}

}  // namespace sentrel::drivers
