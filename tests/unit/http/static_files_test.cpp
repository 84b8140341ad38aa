#include <gtest/gtest.h>

#include <filesystem>

#include "http/static_files.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::http {
namespace {

using testing::run_coroutine;

class StaticFilesTest : public ::testing::Test {
protected:
    StaticFilesTest() {
        ui = dir.path() / "ui";
        std::filesystem::create_directories(ui / "assets");
        std::filesystem::create_directories(ui / "empty");
        dir.write("ui/index.html", "<html>index</html>");
        dir.write("ui/assets/app.js", "console.log(1)");
        dir.write("ui/assets/index.html", "assets index");
        dir.write("secret.txt", "secret");
        std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "link.txt");
        serve = static_files(ui, "index.html", [](Request&) -> boost::asio::awaitable<Response> {
            co_return Response::text(299, "fallback");
        });
    }

    Response get(std::string tail) {
        Request request;
        request.method = "GET";
        request.path_params = {{"tail", std::move(tail)}};
        return run_coroutine(serve(request));
    }

    sentrel::testing::TempDir dir;
    std::filesystem::path ui;
    Handler serve;
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
    for (const char* tail : {"", "/"}) {
        const Response index = get(tail);
        EXPECT_EQ(index.status, 200u) << tail;
        EXPECT_EQ(index.body, "<html>index</html>");
        EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
    const Response script = get("/assets/app.js");
    EXPECT_EQ(script.body, "console.log(1)");
    EXPECT_EQ(script.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/assets").body, "assets index");
    EXPECT_EQ(get("/assets/app%2Ejs").body, "console.log(1)");
}

TEST_F(StaticFilesTest, EverythingElseGoesToTheFallback) {
    for (const char* tail : {"/some/client/route", "/empty", "/empty/", "/missing.js", "/../secret.txt",
                             "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%5csecret.txt",
                             "/index.html%00.js", "/link.txt", "/assets/..", "//etc/passwd"}) {
        EXPECT_EQ(get(tail).body, "fallback") << tail;
    }
}

}  // namespace
}  // namespace sentrel::http
