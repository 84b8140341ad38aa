#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/worker_connections.hpp"
#include "support/loop_checks.hpp"

namespace sentrel::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerConnections, AbortWhenTouchedOffTheirWorkersLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const testing::ScopedLoopChecks on(true);
    WorkerConnections worker;
    // A connection on the worker's own thread makes that thread the owner.
    std::thread([&] {
        ConnectionRegistration registration(worker, [] {}, [] {});
        registration.hold(ConnectionHold::nothing);
    }).join();
    std::atomic<std::size_t> quota{1};
    EXPECT_DEATH(close_longest_held(worker, ConnectionHold::nothing, quota, std::chrono::steady_clock::time_point::max()),
                 "http::WorkerConnections touched at .*worker_connections\\.cpp:[0-9]+");
}

// Connections close for descriptors by what they hold, the longest held first, within the quota;
// one that holds a request never does.
TEST(WorkerConnections, TheLongestHeldCloseFirstWithinTheQuota) {
    WorkerConnections worker;
    std::vector<std::string> closed;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ConnectionRegistration>> open;
    const auto add = [&](std::string name, ConnectionHold hold, std::chrono::seconds age) {
        open.push_back(std::make_unique<ConnectionRegistration>(
            worker, [] {}, [&closed, name] { closed.push_back(name); }, hold, start - age));
    };
    add("young silent", ConnectionHold::partial_head, 1s);
    add("old silent", ConnectionHold::partial_head, 9s);
    add("idle", ConnectionHold::nothing, 20s);
    add("busy", ConnectionHold::request, 30s);
    EXPECT_EQ(worker.partial_head_count, 2u);
    EXPECT_EQ(worker.idle_count, 1u);

    // Those held for less than the given time stay, whatever the quota.
    std::atomic<std::size_t> quota{5};
    EXPECT_EQ(close_longest_held(worker, ConnectionHold::partial_head, quota, start - 10s), 0u);
    EXPECT_EQ(close_longest_held(worker, ConnectionHold::partial_head, quota, start - 5s), 1u);
    EXPECT_EQ(closed, std::vector<std::string>{"old silent"});
    EXPECT_EQ(quota, 4u);
    quota = 2;
    EXPECT_EQ(close_longest_held(worker, ConnectionHold::nothing, quota, std::chrono::steady_clock::time_point::max()), 1u);
    EXPECT_EQ(closed, (std::vector<std::string>{"old silent", "idle"}));
    EXPECT_EQ(quota, 1u);

    // A connection that goes on holding the same keeps its first moment; another hold counts anew.
    open[0]->hold(ConnectionHold::request);
    open[1]->hold(ConnectionHold::partial_head);
    EXPECT_EQ(worker.partial_head_count, 1u);
    open.clear();
    EXPECT_EQ(worker.partial_head_count, 0u);
    EXPECT_EQ(worker.idle_count, 0u);
}

}  // namespace
}  // namespace sentrel::http
