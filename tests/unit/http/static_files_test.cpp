/*
 * Calls the handler made by static_files directly with hand-built requests, over a temporary tree
 * and without a server. The tree holds files that may be served next to ones that must stay
 * unreachable, and the fallback answers with a status and text of its own, so the body of an
 * answer tells which side took the request. The tests go from path resolution and refusals to the
 * sharing of file contents between answers and to revalidation by ETag.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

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
        // This link leaves the served root, while env.txt below stays inside it but leads to a
        // hidden file. Both have harmless names, so only a check of the link's target can refuse
        // them.
        std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "link.txt");
        dir.write("ui/.env", "KEY=secret");
        std::filesystem::create_symlink(ui / ".env", ui / "env.txt");
        serve = static_files(ui, "index.html", [](Request&) -> boost::asio::awaitable<Response> {
            co_return Response::text(299, "fallback");
        });
    }

    // The tail is handed over still percent-encoded, so decoding it is part of what the handler is
    // tested for.
    Response get(std::string tail, std::optional<std::string> if_none_match = std::nullopt) {
        Request request;
        request.method = "GET";
        request.path_params = {{"tail", std::move(tail)}};
        if (if_none_match) request.headers.add("If-None-Match", *if_none_match);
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
        EXPECT_EQ(index.payload(), "<html>index</html>");
        EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
    const Response script = get("/assets/app.js");
    EXPECT_EQ(script.payload(), "console.log(1)");
    EXPECT_EQ(script.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/assets").payload(), "assets index");
    // %2E decodes to a dot, so this names the same file as /assets/app.js.
    EXPECT_EQ(get("/assets/app%2Ejs").payload(), "console.log(1)");
}

TEST_F(StaticFilesTest, EverythingElseGoesToTheFallback) {
    // Dot segments are refused even where they would end inside the root, as in /assets/.. and
    // /./index.html. The encoded forms must be judged after decoding: %2e is a dot, %2f a slash,
    // %5c a backslash and %00 a zero byte. A tail such as //etc/passwd matters because appending
    // an absolute path with the filesystem library replaces the root.
    for (const char* tail : {"/some/client/route", "/empty", "/empty/", "/missing.js", "/../secret.txt",
                             "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%5csecret.txt",
                             "/index.html%00.js", "/link.txt", "/assets/..", "//etc/passwd", "/.hidden",
                             "/assets/.hidden", "/%2ehidden", "/.git/config", "/./index.html", "/.env", "/env.txt"}) {
        EXPECT_EQ(get(tail).payload(), "fallback") << tail;
    }
}

TEST_F(StaticFilesTest, AnswersShareOneReadOfAFileUntilItChanges) {
    const Response first = get("/assets/app.js");
    const Response second = get("/assets/app.js");
    ASSERT_TRUE(first.shared_body);
    // Equal pointers show that both answers hold the same buffer, not two equal copies.
    EXPECT_EQ(first.shared_body.get(), second.shared_body.get());
    EXPECT_TRUE(first.body.empty());

    // Same size, later modification time; then another size.
    dir.write("ui/assets/app.js", "console.log(2)");
    // Both texts are 14 bytes long, so only the time can show the change. Moving it on by five
    // seconds keeps the test independent of how finely the file system records times.
    std::filesystem::last_write_time(ui / "assets/app.js",
                                     std::filesystem::last_write_time(ui / "assets/app.js") + std::chrono::seconds(5));
    const Response changed = get("/assets/app.js");
    EXPECT_EQ(changed.payload(), "console.log(2)");
    EXPECT_NE(changed.headers.get("ETag"), first.headers.get("ETag"));
    // What was sent before stays whole for the answers still sending it.
    EXPECT_EQ(first.payload(), "console.log(1)");
    dir.write("ui/assets/app.js", "console.log(3); // longer");
    EXPECT_EQ(get("/assets/app.js").payload(), "console.log(3); // longer");
}

TEST_F(StaticFilesTest, AMatchingETagIsAnsweredNotModified) {
    const Response full = get("/assets/app.js");
    const auto etag = full.headers.get("ETag");
    ASSERT_TRUE(etag);
    EXPECT_TRUE(etag->starts_with('"') && etag->ends_with('"')) << *etag;
    EXPECT_EQ(full.headers.get("Cache-Control"), "no-cache");
    const std::string tag(*etag);
    // A weak tag, a tag further down a list and the star all count as a match.
    for (const std::string& listed : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
        const Response cached = get("/assets/app.js", listed);
        EXPECT_EQ(cached.status, 304u) << listed;
        EXPECT_TRUE(cached.payload().empty()) << listed;
        EXPECT_EQ(cached.headers.get("ETag"), tag) << listed;
    }
    // The tag without its closing quote must not match, which rules out a comparison by prefix.
    for (const std::string& listed : {std::string("\"other\""), tag.substr(0, tag.size() - 1), std::string("")})
        EXPECT_EQ(get("/assets/app.js", listed).status, 200u) << listed;
}

}  // namespace
}  // namespace sentrel::http
