// The assembled application through the real binary: fallback, version, admin UI, CORS,
// body limits, HTTP/2 in clear text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

// Runs the server binary on a temporary directory and questions it with curl, comparing status,
// headers, body and log output. The fixture writes a small admin UI and a file outside it, but
// leaves the start to the test, because the configuration differs from one to the next and has to
// be given before the process runs. Log checks wait for a line to appear where it may follow the
// answer. The last test stops the server and checks the order of its final messages.
constexpr std::string_view fallback_body = R"({"errors":["route not found or authentication method not supported"]})";

// The expected text carries the path without its query, which is how the log has to show it.
std::string no_route_line(std::string_view method, std::string_view path) {
    return "sentrel: no route for " + std::string(method) + " " + std::string(path) +
           " (unsupported or misconfigured auth method?)";
}

class PlainServer : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE can only be used in functions that do.
    void start(SentrelConfig config) {
        process = std::make_unique<SentrelProcess>(dir, std::move(config));
        ASSERT_TRUE(process->start()) << process->stderr_text();
    }
    void SetUp() override {
        // The directories come first, as the files below are written into them.
        std::filesystem::create_directories(dir.path() / "ui" / "assets");
        dir.write("ui/index.html", "<html>admin</html>");
        dir.write("ui/assets/app.js", "run()");
        // Lies next to ui, not in it, so it is what the paths with dot segments would reach if
        // they left the served directory.
        dir.write("secret.txt", "do not serve");
    }
    HttpReply get(const std::string& path, std::vector<std::string> arguments = {}) {
        return curl(process->url(path), arguments);
    }

    // Outlives process, which is declared after it and so destroyed first.
    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
};

TEST_F(PlainServer, UnknownRoutesGetTheFallbackAndAWarning) {
    start({});
    const auto nothing = get("/nothing?x=1");
    EXPECT_EQ(nothing.status, 404);
    EXPECT_EQ(nothing.body, fallback_body);
    EXPECT_EQ(nothing.header("Content-Type"), "application/json");
    // Waiting for this line first also gives the next check its meaning: the request has been
    // logged by then, so a missing query is not just a late line.
    EXPECT_TRUE(process->wait_for_stdout(no_route_line("GET", "/nothing")));
    EXPECT_EQ(process->stdout_text().find("x=1"), std::string::npos) << "the query is not logged";

    // The path exists but not for DELETE; it gets the same 404 and body as an unknown path, not a
    // 405.
    const auto wrong_method = get("/public/version", {"-X", "DELETE"});
    EXPECT_EQ(wrong_method.status, 404);
    EXPECT_EQ(wrong_method.body, fallback_body);
    EXPECT_TRUE(process->wait_for_stdout(no_route_line("DELETE", "/public/version")));

    // Inside a scope the chain runs before the fallback: the open CORS policy answers.
    const auto in_scope = get("/public/nowhere", {"-H", "Origin: https://app.example"});
    EXPECT_EQ(in_scope.status, 404);
    EXPECT_EQ(in_scope.header("Access-Control-Allow-Origin"), "https://app.example");
    EXPECT_TRUE(process->wait_for_stdout(no_route_line("GET", "/public/nowhere")));

    const std::string warn_line = [&] {
        const std::string out = process->stdout_text();
        const auto at = out.find(no_route_line("GET", "/nothing"));
        const auto start = out.rfind('\n', at);
        // Cuts out the log prefix up to the first character of the message. With a line break at
        // 100 and the message at 160, it takes 60 characters from 101. Without an earlier line
        // break start is npos, and at - npos wraps round to at + 1, which ends at the same place.
        return out.substr(start == std::string::npos ? 0 : start + 1, at - start);
    }();
    EXPECT_NE(warn_line.find("WARN"), std::string::npos) << warn_line;
    EXPECT_NE(warn_line.find("fn_name=\"unsupported_route\""), std::string::npos) << warn_line;

    EXPECT_EQ(get("/").status, 404) << "no admin UI configured";
    EXPECT_EQ(get("/admin-ui").status, 404);
}

TEST_F(PlainServer, PublicScopeAnswersVersionAndRoles) {
    // The roles are deliberately not in alphabetical order: the answer must keep the order of the
    // configuration.
    start({.root_keys = "roles = [\"reader\", \"admin\"]\n"});
    const auto version = get("/public/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, R"({"version":"0.4.0"})");
    EXPECT_EQ(version.header("Content-Type"), "application/json");
    EXPECT_EQ(get("/public/roles").body, R"(["reader","admin"])");
}

TEST_F(PlainServer, ServesTheAdminUiWithIndexFallbackAndRedirect) {
    start({.root_keys = "admin_ui_path = \"ui\"\n"});
    // The log shows the resolved absolute path, so the expectation is resolved too; a temporary
    // directory may itself lie behind a symbolic link.
    EXPECT_TRUE(process->wait_for_stdout("Serving admin UI from: " + std::filesystem::canonical(dir.path() / "ui").string()));

    // Client-side routes and attempts to climb out get the same index page. The climbing ones use
    // plain dots, encoded dots, an encoded slash, and both encoded from one directory deeper.
    for (const char* path : {"/admin-ui", "/admin-ui/", "/admin-ui/some/client/route", "/admin-ui/../secret.txt",
                             "/admin-ui/%2e%2e/secret.txt", "/admin-ui/..%2fsecret.txt", "/admin-ui/assets/%2e%2e%2f%2e%2e%2fsecret.txt"}) {
        // Without this option curl removes dot segments itself, and the server would never see
        // them.
        const auto page = get(path, {"--path-as-is"});
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.body, "<html>admin</html>") << path;
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8") << path;
    }
    const auto script = get("/admin-ui/assets/app.js");
    EXPECT_EQ(script.body, "run()");
    // One real file and one index fallback, so that both ways of answering are held to the same
    // security headers.
    for (const auto& answer : {script, get("/admin-ui/some/client/route")}) {
        EXPECT_EQ(answer.header("Content-Security-Policy"),
                  "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
    }

    const auto root = get("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("Location"), "/admin-ui");
    EXPECT_EQ(root.body, "");

    // Removed while the server runs: the fallback then has nothing to send and must say 404 rather
    // than repeat the earlier page.
    std::filesystem::remove(dir.path() / "ui" / "index.html");
    const auto gone = get("/admin-ui/some/client/route");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PlainServer, MissingAdminUiDirectoryIsLoggedAsConfigured) {
    start({.root_keys = "admin_ui_path = \"no-such-ui\"\n"});
    // A directory that does not exist cannot be resolved, so the log keeps the configured text.
    // The server still starts, and the root still redirects.
    EXPECT_TRUE(process->wait_for_stdout("Serving admin UI from: no-such-ui"));
    EXPECT_EQ(get("/admin-ui/x").status, 404);
    EXPECT_EQ(get("/").status, 302);
}

TEST_F(PlainServer, OpenCorsAnswersPreflightsAndSimpleRequests) {
    start({.root_keys = "allowed_origins = [\"https://known.example\"]\n"});
    // The origin is not in allowed_origins on purpose: the public scope answers any origin, and
    // the list decides only about credentials.
    const auto preflight = get("/public/version", {"-X", "OPTIONS", "-H", "Origin: https://any.example", "-H",
                                                   "Access-Control-Request-Method: GET", "-H",
                                                   "Access-Control-Request-Headers: x-custom"});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "https://any.example");
    // Credentials only for the origins of allowed_origins.
    EXPECT_FALSE(preflight.header("Access-Control-Allow-Credentials"));
    // The requested header name is echoed back.
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "x-custom");
    EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "3600");

    const auto simple = get("/public/version", {"-H", "Origin: https://other.example"});
    EXPECT_EQ(simple.status, 200);
    EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "https://other.example");
    EXPECT_FALSE(simple.header("Access-Control-Allow-Credentials"));
    const auto known = get("/public/version", {"-H", "Origin: https://known.example"});
    EXPECT_EQ(known.header("Access-Control-Allow-Origin"), "https://known.example");
    EXPECT_EQ(known.header("Access-Control-Allow-Credentials"), "true");
    // Without an Origin header the request is not a CORS request, and the answer carries no such
    // header.
    EXPECT_FALSE(get("/public/version").header("Access-Control-Allow-Origin"));
}

TEST_F(PlainServer, BodiesOverTheLimitAreRefused) {
    start({});
    // The two files differ by one byte, which pins the limit: 1,000,000 bytes pass and 1,000,001
    // do not.
    dir.write("limit.bin", std::string(1'000'000, 'a'));
    dir.write("over.bin", std::string(1'000'001, 'a'));
    // A chunked HTTP/1.1 body declares no length: the limit must hold while it is read.
    const std::vector<std::vector<std::string>> protocols{
        {"--http1.1"}, {"--http1.1", "-H", "Transfer-Encoding: chunked"}, {"--http2-prior-knowledge"}};
    for (const auto& protocol : protocols) {
        const auto send = [&](const char* file) {
            std::vector<std::string> arguments = protocol;
            // --data-binary makes curl send a POST with the file's bytes unchanged.
            arguments.insert(arguments.end(), {"--data-binary", "@" + (dir.path() / file).string()});
            return get("/public/version", arguments);
        };
        // The last argument differs between the three variants, so it is enough to name the
        // failing one.
        const std::string name = protocol.back();
        // 404 comes from routing and 413 from the body limit, so the status tells which of the two
        // decided.
        EXPECT_EQ(send("limit.bin").status, 404) << name << ": POST has no route, but the body was read";
        EXPECT_EQ(send("over.bin").status, 413) << name;
    }
}

TEST_F(PlainServer, SpeaksHttp2WithPriorKnowledgeAndHttp11OnOneListener) {
    start({});
    // Prior knowledge means that curl starts with HTTP/2 frames, without an upgrade or TLS, so the
    // listener must tell the protocols apart by what arrives.
    const auto h2c = get("/public/version", {"--http2-prior-knowledge"});
    EXPECT_EQ(h2c.status, 200);
    EXPECT_EQ(h2c.http_version, "2");
    EXPECT_EQ(h2c.body, R"({"version":"0.4.0"})");
    const auto h1 = get("/public/version", {"--http1.1"});
    EXPECT_EQ(h1.http_version, "1.1");
    EXPECT_EQ(h1.body, R"({"version":"0.4.0"})");
}

TEST_F(PlainServer, SigtermStopsWithStatusZeroAndSaysSo) {
    start({});
    EXPECT_TRUE(process->wait_for_stdout("TLS disabled — binding plain HTTP (dev mode only)"));
    // The trailing space ends the port number; without it port 808 would also match a line that
    // says 8080.
    EXPECT_TRUE(process->wait_for_stdout("Starting Authentication Server on 127.0.0.1:" + std::to_string(process->port()) + " "));
    // Status 0 shows that the process handled the signal and returned by itself instead of being
    // killed by it.
    EXPECT_EQ(process->stop(SIGTERM), 0);
    const std::string out = process->stdout_text();
    const auto stopping = out.find("fn_name=\"start_sentrel\" Stopping: finishing the requests in flight\n");
    const auto stopped = out.find("fn_name=\"main\" Stopped\n");
    // Both are checked before they are compared: npos is the largest value, so a missing last line
    // would otherwise pass the order check.
    EXPECT_NE(stopping, std::string::npos) << out;
    EXPECT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopping, stopped) << out;
}

}  // namespace
}  // namespace sentrel::e2e
