// Clients that go away while their answer is being written: the write fails, the server goes on.

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/raw_h2_client.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

TEST(ClosedPeer, AnswersCutByTheClientLeaveTheServerRunning) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "ui");
    // Far larger than socket buffers usually hold, so most of the page is still unwritten when a
    // client leaves; a small page could be sent whole before that.
    dir.write("ui/index.html", std::string(16 * 1024 * 1024, 'x'));
    SentrelProcess process(dir, {.root_keys = "admin_ui_path = \"ui\"\n"});
    ASSERT_TRUE(process.start()) << process.stderr_text();

    for (int round = 0; round < 3; ++round) {
        RawTcp http1(process.port());
        ASSERT_TRUE(http1.send("GET /admin-ui HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Waiting for the first bytes makes sure the answer has begun before the reset cuts it.
        EXPECT_TRUE(http1.receive(std::chrono::seconds(5)));
        http1.reset();

        h2::Client http2(process.port());
        ASSERT_TRUE(http2.send_request(1, "GET", "/admin-ui"));
        // Returns once stream 1 has a status; the client is then destroyed at the end of the
        // round, with the body unfinished.
        http2.read_until([&] { return http2.status(1) != 0; }, std::chrono::seconds(5));
    }
    // A new connection must still be served after six cut answers, three per protocol.
    EXPECT_EQ(curl(process.url("/public/version")).status, 200) << process.stderr_text();
}

}  // namespace
}  // namespace sentrel::e2e
