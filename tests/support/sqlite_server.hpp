#pragma once
// The binary serving from one SQLite file (credentials and sessions) in a directory of its own,
// with the calls end-to-end tests make: logging in, and requests with a session cookie.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::testing {

// A root key for tests that log in often: a login rate limit that no test reaches.
inline constexpr const char* unlimited_logins = "login_rate_limit_burst = 100000\n";

// The value of the session cookie that the reply sets; empty when it sets none.
std::string session_cookie_value(const HttpReply& reply);

class SqliteServer {
public:
    // `config` without its [database_params], which points at the server's own file.
    explicit SqliteServer(SentrelConfig config);

    // Starts the binary; false when it ended first (its output says why).
    bool start() { return process_.start(); }
    SentrelProcess& process() { return process_; }
    const SentrelProcess& process() const { return process_; }
    std::filesystem::path database_path() const { return dir_.path() / "sentrel.db"; }

    // POST /login?realm=<realm> with the user's password and the JSON body.
    HttpReply login_reply(const std::string& realm, const std::string& user, const std::string& password,
                          const std::string& body = "{}") const;
    // The session cookie's value of a login; empty when the login did not end in a session.
    std::string login(const std::string& realm, const std::string& user, const std::string& password) const;

    // A request with the extra curl arguments; a body is sent as JSON.
    HttpReply request(const std::string& method, const std::string& path, std::vector<std::string> arguments,
                      const std::optional<nlohmann::json>& body = std::nullopt) const;
    // A request that presents the session cookie (none when empty); a body is sent as JSON.
    HttpReply call(const std::string& cookie, const std::string& method, const std::string& path,
                   const std::optional<nlohmann::json>& body = std::nullopt) const;

private:
    TempDir dir_;
    SentrelProcess process_;
};

}  // namespace sentrel::testing
