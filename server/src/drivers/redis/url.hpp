#pragma once
// Where and as whom to connect to Redis, from its URL: "redis://[user[:password]@][host][:port][/database]"
// over TCP (127.0.0.1:6379 and database 0 by default) or "redis+unix:///socket/path[?db=database]"
// ("unix://" likewise) over a Unix domain socket. "rediss://" parses but is refused when
// connecting: there is no TLS here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sentrel::drivers {

struct RedisConnectOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string socket_path;  // a Unix domain socket instead of host and port when set
    std::string user;
    std::string password;
    std::int64_t database = 0;
    bool tls = false;  // asked for by the URL; refused when connecting
    // Longest time to connect, within what is left of the operation's deadline (0: none but that).
    std::chrono::seconds connect_timeout{30};
};

// The URL's parts, percent-decoded; any other form is refused with a text.
std::expected<RedisConnectOptions, std::string> parse_redis_url(std::string_view url);

}  // namespace sentrel::drivers
