#pragma once
// The "mysql://user:password@host:port/database" URL of a MySQL store.

#include <expected>
#include <string>
#include <string_view>

namespace sentrel::drivers {

// Where and as whom to connect, from a "mysql://user:password@host:port/database" URL.
struct MySqlConnectOptions {
    std::string host = "localhost";
    unsigned int port = 3306;
    std::string user;
    std::string password;
    std::string database;
    unsigned int connect_timeout_secs = 30;
};

// The URL's parts, percent-decoded; any other form or a query option is refused with a text.
std::expected<MySqlConnectOptions, std::string> parse_mysql_url(std::string_view url);

}  // namespace sentrel::drivers
