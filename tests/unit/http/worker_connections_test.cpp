#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/connection.hpp"
#include "support/loop_checks.hpp"

namespace sentrel::http {
namespace {

TEST(WorkerConnections, AbortWhenTouchedOffTheirWorkersLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const testing::ScopedLoopChecks on(true);
    WorkerConnections worker;
    // A connection on the worker's own thread makes that thread the owner.
    std::thread([&] {
        ConnectionRegistration registration(worker, [] {}, [] {});
        registration.set_idle(true);
    }).join();
    std::atomic<std::size_t> quota{1};
    EXPECT_DEATH(close_longest_idle(worker, quota), "http::WorkerConnections touched at .*server\\.cpp:[0-9]+");
}

}  // namespace
}  // namespace sentrel::http
