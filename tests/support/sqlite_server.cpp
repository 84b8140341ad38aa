/*
 * Points a server process at a SQLite file in its own temporary directory and sends it requests
 * through curl. login() goes through login_reply() and call() through request(), and both paths
 * end in recorded(), which can log a reply to a file and hands it on unchanged. The cookie prefix
 * serves both directions: it is cut off a login's reply and put back on a later request.
 */
#include "support/sqlite_server.hpp"

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace sentrel::testing {

namespace {

constexpr std::string_view cookie_prefix = "_ea_=";
constexpr const char* json_content = "Content-Type: application/json";

SentrelConfig with_database(SentrelConfig config, const std::filesystem::path& database) {
    config.tables += "\n[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" + database.string() + "\"\n";
    return config;
}

// With SENTREL_RECORD_ANSWERS set to a directory, every answer is appended there, one JSON line
// per answer in a file named after the running test, for the reference's tests to check.
void record_answer(const std::string& method, const std::string& target, const HttpReply& reply) {
    const char* directory = std::getenv("SENTREL_RECORD_ANSWERS");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!directory || !*directory || !test || reply.status == 0) return;
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised tests have slashes in their names, which would otherwise be read as
    // directories.
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path file = std::filesystem::path(directory) / (name + ".jsonl");
    static std::set<std::filesystem::path> started;
    std::filesystem::create_directories(directory);
    // insert() reports true only the first time this process meets the file, so content of an
    // earlier run is dropped once and later answers are appended.
    std::ofstream out(file, started.insert(file).second ? std::ios::trunc : std::ios::app);
    const nlohmann::json line = {{"method", method},
                                 {"target", target},
                                 {"status", reply.status},
                                 {"content_type", reply.header("Content-Type").value_or("")},
                                 {"has_content_type", reply.header("Content-Type").has_value()},
                                 {"body", reply.body}};
    // The replace handler substitutes invalid UTF-8 in a body, where dump() would throw by
    // default.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

HttpReply recorded(const std::string& method, const std::string& target, HttpReply reply) {
    record_answer(method, target, reply);
    return reply;
}

}  // namespace

std::string session_cookie_value(const HttpReply& reply) {
    const auto cookie = reply.header("Set-Cookie");
    if (!cookie || !cookie->starts_with(cookie_prefix)) return {};
    // In "_ea_=abc; Path=/" the semicolon is at 8 and the prefix is 5 long, so 3 characters are
    // taken: "abc". Without a semicolon find() gives npos, and the count stays large enough to
    // take the rest.
    return cookie->substr(cookie_prefix.size(), cookie->find(';') - cookie_prefix.size());
}

// dir_ is declared before process_, so the directory exists when its path is used here and is
// destroyed only after the process that refers to it.
SqliteServer::SqliteServer(SentrelConfig config)
    : process_(dir_, with_database(std::move(config), dir_.path() / "sentrel.db")) {}

HttpReply SqliteServer::login_reply(const std::string& realm, const std::string& user, const std::string& password,
                                    const std::string& body) const {
    const std::string target = "/login?realm=" + realm;
    return recorded("POST", target,
                    curl(process_.url(target),
                         {"-X", "POST", "-u", user + ":" + password, "-H", json_content, "--data-binary", body}));
}

std::string SqliteServer::login(const std::string& realm, const std::string& user, const std::string& password) const {
    return session_cookie_value(login_reply(realm, user, password));
}

HttpReply SqliteServer::request(const std::string& method, const std::string& path, std::vector<std::string> arguments,
                                const std::optional<nlohmann::json>& body) const {
    // The method is named explicitly because curl would otherwise send POST whenever a body is
    // given.
    arguments.insert(arguments.begin(), {"-X", method});
    if (body) arguments.insert(arguments.end(), {"-H", json_content, "--data-binary", body->dump()});
    return recorded(method, path, curl(process_.url(path), arguments));
}

HttpReply SqliteServer::call(const std::string& cookie, const std::string& method, const std::string& path,
                             const std::optional<nlohmann::json>& body) const {
    std::vector<std::string> arguments;
    if (!cookie.empty()) arguments = {"-H", std::string("Cookie: ").append(cookie_prefix).append(cookie)};
    return request(method, path, std::move(arguments), body);
}

}  // namespace sentrel::testing
