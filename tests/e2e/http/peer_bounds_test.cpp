// One peer cannot hold every descriptor: its connections past a bound are closed at accept, and
// bodies slower than the minimum pace are answered 408, while other peers are served.

#include <gtest/gtest.h>

#include <filesystem>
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

// Holds many slow uploads open from one loopback address while another address keeps asking for
// answers, then checks how each connection ended and what was logged. The head announces 1000 body
// bytes, and the tests that use it send far fewer, so the server is left waiting. Each test passes
// its own limits to start(), which launches the process and finds its pid for changes to its
// resource limits.
constexpr std::string_view slow_body_head = "POST /login?realm=_ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";

class PeerBounds : public ::testing::Test {
protected:
    void start(std::string root_keys) {
        process = std::make_unique<SentrelProcess>(dir, SentrelConfig{.root_keys = std::move(root_keys), .log_level = "info"});
        ASSERT_TRUE(process->start()) << process->stderr_text();
        const auto found = pid_listening_on(process->port());
        ASSERT_TRUE(found);
        pid = *found;
    }

    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
    pid_t pid = 0;
};

TEST_F(PeerBounds, SlowBodiesOfOnePeerLeaveTheServerToTheOthers) {
    start("max_connections_per_peer = 64\nmin_request_body_interval_secs = 2\n");
    // Lowers the soft limit to 256 open files, fewer than the 300 connections to come. Without a
    // bound per peer they would use up the descriptors and the health requests would fail.
    run_command("prlimit --pid " + std::to_string(pid) + " --nofile=256:");
    std::vector<std::unique_ptr<RawTcp>> slow;
    for (int i = 0; i < 300; ++i) {
        // The second address makes these connections a different peer from curl below, so only
        // they count against the bound of 64.
        auto& tcp = *slow.emplace_back(std::make_unique<RawTcp>(process->port(), "127.0.0.2"));
        ASSERT_TRUE(tcp.connected());
        tcp.send(std::string(slow_body_head) + "a", 100ms);
    }
    const auto sent = std::chrono::steady_clock::now();
    // One body byte a second from each, while another peer asks for the health of the server.
    for (int round = 0; round < 8; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = curl(process->url("/public/health"), {"--max-time", "5"});
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "round " << round;
        for (auto& tcp : slow) tcp->send("a", 1ms);
        std::this_thread::sleep_for(400ms);
    }
    std::size_t timed_out = 0;
    std::size_t closed_unanswered = 0;
    for (auto& tcp : slow) {
        // An empty answer means closed without a reply, and the fallback text marks a connection
        // still open, so neither is counted as the other.
        const std::string answer = tcp->receive_until_closed(5s).value_or("(still open)");
        timed_out += answer.starts_with("HTTP/1.1 408 ");
        closed_unanswered += answer.empty();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s);
    EXPECT_EQ(timed_out, 64u);
    // The 64 accepted connections get a 408; the other 236 were closed at accept, before any
    // reply.
    EXPECT_EQ(closed_unanswered, 300u - 64u);
    EXPECT_TRUE(process->wait_for_stdout("127.0.0.2 is under max_connections_per_peer again; 236 of its connections were closed at accept"))
        << process->stdout_text();
    // Once for the episode, not once a connection.
    const std::string out = process->stdout_text();
    const std::string_view start = "127.0.0.2 holds 64 connections (max_connections_per_peer)";
    EXPECT_NE(out.find(start), std::string::npos) << out;
    // The first and the last match are the same, so the line was logged once.
    EXPECT_EQ(out.find(start), out.rfind(start)) << out;
}

TEST_F(PeerBounds, ABodyThatNeverComesIsAnswered408) {
    start("min_request_body_interval_secs = 1\n");
    RawTcp http1(process->port());
    ASSERT_TRUE(http1.send(slow_body_head));
    h2::Client http2(process->port());
    ASSERT_TRUE(http2.send_request(1, "POST", "/login?realm=_", false));
    // Ten bytes arrive and then nothing more: having begun does not spare a body from the pace.
    ASSERT_TRUE(http2.send_data(1, 10) == 10);

    const std::string answer = http1.receive_until_closed(5s).value_or("(still open)");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_EQ(http2.wait_response(1, 5s), 408);
    EXPECT_TRUE(http2.read_until([&] { return http2.reset_code(1).has_value(); }, 5s));
    // The stream ended, not the connection.
    ASSERT_TRUE(http2.send_request(3, "GET", "/public/version"));
    EXPECT_EQ(http2.wait_response(3, 5s), 200);
}

TEST_F(PeerBounds, ABodyAtTheMinimumPaceIsRead) {
    start("min_request_body_bytes = 100\nmin_request_body_interval_secs = 1\n");
    RawTcp connection(process->port());
    ASSERT_TRUE(connection.send("POST /public/version HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n\r\n"));
    // 100 bytes every 600 ms is faster than the required 100 a second, while the whole body takes
    // 2.4 s. It outlasts the interval, so a fixed deadline of one second would fail it.
    for (int part = 0; part < 4; ++part) {
        std::this_thread::sleep_for(600ms);
        ASSERT_TRUE(connection.send(std::string(100, 'a')));
    }
    const std::string answer = connection.receive(5s).value_or("");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 408")) << answer;
}

}  // namespace
}  // namespace sentrel::e2e
