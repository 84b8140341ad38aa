// Clients that ask for the console's largest file and never take the answer hold no copy of it:
// every answer sends the one the server read, whichever HTTP version carries it.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "support/http_client.hpp"
#include "support/process_memory.hpp"
#include "support/raw_h2_client.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

constexpr std::string_view largest_file = "/admin-ui/vendor/swagger-ui/swagger-ui-bundle.js";

class SharedAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(std::filesystem::file_size(std::filesystem::path(SENTREL_SOURCE_DIR) / "admin-ui/vendor/swagger-ui/swagger-ui-bundle.js"),
                  mib);
        process = std::make_unique<SentrelProcess>(
            dir, SentrelConfig{.root_keys = "admin_ui_path = \"" SENTREL_SOURCE_DIR "/admin-ui\"\nmax_connections_per_peer = 0\n",
                               .log_level = "info"});
        ASSERT_TRUE(process->start()) << process->stderr_text();
        const auto found = pid_listening_on(process->port());
        ASSERT_TRUE(found);
        pid = *found;
        // The file is read once, before the baseline.
        const auto warm = curl(process->url(std::string(largest_file)));
        ASSERT_EQ(warm.status, 200) << warm.error;
        baseline = resident_bytes(pid);
    }

    // Samples the server's memory for a while, a new client asking for a small answer each time.
    void expect_bounded_while_held(std::string_view held) {
        std::size_t peak = 0;
        for (int round = 0; round < 5; ++round) {
            const auto asked = std::chrono::steady_clock::now();
            const auto reply = curl(process->url("/public/version"));
            EXPECT_EQ(reply.status, 200) << reply.error;
            // Answered while the held answers wait, not stuck behind them; the bound leaves room for
            // a busy machine to start the client.
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
            peak = std::max(peak, resident_bytes(pid));
            std::this_thread::sleep_for(300ms);
        }
        std::cout << "resident memory: " << baseline / mib << " MiB before, " << peak / mib << " MiB at most while "
                  << held << "\n";
        EXPECT_LT(peak, baseline + 64 * mib);
    }

    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
    pid_t pid = 0;
    std::size_t baseline = 0;
};

TEST_F(SharedAnswers, Http2StreamsWithClosedWindowsHoldNoCopies) {
    // SETTINGS_INITIAL_WINDOW_SIZE = 0: the server may send no body byte on any stream.
    const std::string closed_windows = h2::frame(h2::SETTINGS, 0, 0, std::string("\x00\x04", 2) + h2::u32(0));
    std::vector<std::unique_ptr<h2::Client>> clients;
    for (int connection = 0; connection < 2; ++connection) {
        auto& client = *clients.emplace_back(std::make_unique<h2::Client>(process->port()));
        ASSERT_TRUE(client.send(closed_windows));
        for (std::uint32_t stream = 1; stream < 200; stream += 2)
            ASSERT_TRUE(client.send_request(stream, "GET", std::string(largest_file)));
        EXPECT_TRUE(client.read_until([&] { return client.status(199) != 0; }, 10s));
        EXPECT_EQ(client.status(1), 200);
        EXPECT_TRUE(client.body(1).empty());
    }
    expect_bounded_while_held("2 HTTP/2 connections hold 100 unsent answers each");
}

TEST_F(SharedAnswers, Http1ConnectionsThatNeverReadHoldNoCopies) {
    std::string pipelined;
    for (int request = 0; request < 20; ++request)
        pipelined += "GET " + std::string(largest_file) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawTcp>> connections;
    for (int connection = 0; connection < 300; ++connection) {
        auto& tcp = *connections.emplace_back(std::make_unique<RawTcp>(process->port()));
        ASSERT_TRUE(tcp.connected());
        ASSERT_TRUE(tcp.send(pipelined, 1s));
    }
    expect_bounded_while_held("300 HTTP/1.1 connections leave their answers unread");
}

TEST_F(SharedAnswers, AnUnchangedFileIsNotSentAgain) {
    const auto first = curl(process->url(std::string(largest_file)));
    const auto etag = first.header("ETag");
    ASSERT_TRUE(etag) << first.error;
    const auto again = curl(process->url(std::string(largest_file)), {"-H", "If-None-Match: " + *etag});
    EXPECT_EQ(again.status, 304) << again.error;
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(curl(process->url("/admin-ui/.hidden")).body, curl(process->url("/admin-ui/")).body);
}

}  // namespace
}  // namespace sentrel::e2e
