#include "support/sqlite_server.hpp"

namespace sentrel::testing {

namespace {

constexpr std::string_view cookie_prefix = "_ea_=";
constexpr const char* json_content = "Content-Type: application/json";

SentrelConfig with_database(SentrelConfig config, const std::filesystem::path& database) {
    config.tables += "\n[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" + database.string() + "\"\n";
    return config;
}

}  // namespace

std::string session_cookie_value(const HttpReply& reply) {
    const auto cookie = reply.header("Set-Cookie");
    if (!cookie || !cookie->starts_with(cookie_prefix)) return {};
    return cookie->substr(cookie_prefix.size(), cookie->find(';') - cookie_prefix.size());
}

SqliteServer::SqliteServer(SentrelConfig config)
    : process_(dir_, with_database(std::move(config), dir_.path() / "sentrel.db")) {}

HttpReply SqliteServer::login_reply(const std::string& realm, const std::string& user, const std::string& password,
                                    const std::string& body) const {
    return curl(process_.url("/login?realm=" + realm),
                {"-X", "POST", "-u", user + ":" + password, "-H", json_content, "--data-binary", body});
}

std::string SqliteServer::login(const std::string& realm, const std::string& user, const std::string& password) const {
    return session_cookie_value(login_reply(realm, user, password));
}

HttpReply SqliteServer::request(const std::string& method, const std::string& path, std::vector<std::string> arguments,
                                const std::optional<nlohmann::json>& body) const {
    arguments.insert(arguments.begin(), {"-X", method});
    if (body) arguments.insert(arguments.end(), {"-H", json_content, "--data-binary", body->dump()});
    return curl(process_.url(path), arguments);
}

HttpReply SqliteServer::call(const std::string& cookie, const std::string& method, const std::string& path,
                             const std::optional<nlohmann::json>& body) const {
    std::vector<std::string> arguments;
    if (!cookie.empty()) arguments = {"-H", std::string("Cookie: ").append(cookie_prefix).append(cookie)};
    return request(method, path, std::move(arguments), body);
}

}  // namespace sentrel::testing
