// A listener that cannot take a connection (no descriptor left) closes idle connections to make
// room, logs the episode once, and never ends over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/http_client.hpp"
#include "support/process_memory.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

constexpr std::string_view episode_start = "accepting connections failed: Too many open files; closing idle connections";
constexpr std::string_view episode_end = "accepting connections again after ";

std::size_t open_descriptors(pid_t pid) {
    const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class AcceptErrors : public ::testing::Test {
protected:
    void SetUp() override {
        process = std::make_unique<SentrelProcess>(dir, SentrelConfig{});
        ASSERT_TRUE(process->start()) << process->stderr_text();
        const auto found = pid_listening_on(process->port());
        ASSERT_TRUE(found);
        pid = *found;
    }
    // Leaves the server `spare` descriptors beyond those it holds now.
    void limit_descriptors(std::size_t spare) const {
        run_command("prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(open_descriptors(pid) + spare) + ":");
    }

    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
    pid_t pid = 0;
};

TEST_F(AcceptErrors, RunningOutOfDescriptorsIsOneEpisodeWithoutEndingTheServer) {
    limit_descriptors(2);
    {
        std::vector<std::unique_ptr<RawTcp>> connections;
        for (int i = 0; i < 20; ++i) connections.push_back(std::make_unique<RawTcp>(process->port()));
        EXPECT_TRUE(process->wait_for_stdout(std::string(episode_start)));
        std::this_thread::sleep_for(1s);
    }
    limit_descriptors(1000);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(curl(process->url("/public/version")).status, 200) << process->stderr_text();
    EXPECT_TRUE(process->wait_for_stdout(std::string(episode_end)));
    const std::string out = process->stdout_text();
    EXPECT_LE(occurrences(out, episode_start), 2u) << "one line per episode, not per failed accept:\n" << out;
    EXPECT_EQ(out.find("accepting a connection failed"), std::string::npos) << out;
}

TEST_F(AcceptErrors, IdleKeepAliveConnectionsMakeRoomForANewClient) {
    // More keep-alive connections than descriptors: each is answered, then waits for another request.
    limit_descriptors(40);
    std::vector<std::unique_ptr<RawTcp>> idle;
    for (int i = 0; i < 60; ++i) {
        idle.push_back(std::make_unique<RawTcp>(process->port()));
        idle.back()->send("GET /public/version HTTP/1.1\r\nHost: x\r\n\r\n");
        idle.back()->receive(1s);
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = curl(process->url("/public/version"), {"--max-time", "5"});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(process->wait_for_stdout(std::string(episode_start)));
    // At the limit even an accept with no client waiting fails; the next client ends the episode.
    EXPECT_EQ(curl(process->url("/public/version")).status, 200);
    ASSERT_TRUE(process->wait_for_stdout(std::string(episode_end))) << process->stdout_text();
    const std::string out = process->stdout_text();
    const auto end_line = out.substr(out.find(episode_end), out.find('\n', out.find(episode_end)) - out.find(episode_end));
    EXPECT_NE(end_line.find("idle connections closed"), std::string::npos) << end_line;
    EXPECT_EQ(end_line.find("; 0 idle"), std::string::npos) << end_line;
}

// Connections that never send a request go before keep-alive ones, and an honest client queued
// behind hundreds of them is still served at once.
TEST_F(AcceptErrors, SilentConnectionsMakeRoomFirst) {
    constexpr std::size_t limit = 256;
    ASSERT_LT(open_descriptors(pid), limit / 2) << "the server holds too many descriptors for this test";
    run_command("prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(limit) + ":");
    RawTcp keep_alive(process->port());
    ASSERT_TRUE(keep_alive.send("GET /public/version HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(keep_alive.receive(1s));
    std::vector<std::unique_ptr<RawTcp>> silent;
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 5);
        silent.push_back(std::make_unique<RawTcp>(process->port(), source.c_str()));
    }
    ASSERT_TRUE(process->wait_for_stdout(std::string(episode_start)));
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = curl(process->url("/public/version"), {"--max-time", "5"});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    // The oldest connection that made a request is still open, and still served.
    ASSERT_TRUE(keep_alive.send("GET /public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto answer = keep_alive.receive_until_closed(5s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
}

}  // namespace
}  // namespace sentrel::e2e
