// A listener that cannot take a connection (no descriptor left) pauses and tries again; the
// server never ends over it.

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

// Starves a running server of descriptors, waits for it to log the failed accept, then restores
// the limit and expects an HTTP request to succeed. The starting limit comes from counting the
// process's entries under /proc.
std::size_t open_descriptors(pid_t pid) {
    const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

TEST(AcceptErrors, RunningOutOfDescriptorsPausesAcceptingWithoutEndingTheServer) {
    TempDir dir;
    SentrelProcess process(dir, {});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const auto pid = pid_listening_on(process.port());
    ASSERT_TRUE(pid);
    // With 50 descriptors open the limit becomes 52, which the 20 connections below exceed.
    const std::string limit = std::to_string(open_descriptors(*pid) + 2);
    // The trailing colon sets the soft limit alone, so it can be raised again later.
    run_command("prlimit --pid " + std::to_string(*pid) + " --nofile=" + limit + ":");
    {
        // Held until the block ends, since closing them early would free descriptors.
        std::vector<std::unique_ptr<RawTcp>> connections;
        for (int i = 0; i < 20; ++i) connections.push_back(std::make_unique<RawTcp>(process.port()));
        EXPECT_TRUE(process.wait_for_stdout("accepting a connection failed, retrying"));
    }
    run_command("prlimit --pid " + std::to_string(*pid) + " --nofile=1024:");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(curl(process.url("/public/version")).status, 200) << process.stderr_text();
}

}  // namespace
}  // namespace sentrel::e2e
