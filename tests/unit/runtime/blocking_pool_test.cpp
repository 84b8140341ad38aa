/*
 * Checks how a pool runs blocking jobs for coroutines of an event loop. A coroutine awaits `run`,
 * the job executes on a pool thread, and its result or exception comes back on the loop the
 * coroutine started from. Several tests spawn detached jobs and assert on shared locals
 * afterwards, which relies on `run_coroutine` returning only once those jobs have ended. The pools
 * are declared before the coroutines that use them, so they outlive them.
 */
#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "runtime/process_pools.hpp"
#include "runtime/usable_cores.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::runtime {
namespace {

namespace asio = boost::asio;
using testing::run_coroutine;

TEST(BlockingPool, RunsOnAPoolThreadAndResumesOnTheCallersExecutor) {
    BlockingPool pool("test-pool", 2);
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto home = co_await asio::this_coro::executor;
        const auto loop_thread = std::this_thread::get_id();
        // Written on the pool thread and read on the loop only after the await, so it needs no
        // lock.
        std::thread::id job_thread;
        const int answer = co_await pool.run([&] {
            job_thread = std::this_thread::get_id();
            return 42;
        });
        EXPECT_EQ(answer, 42);
        EXPECT_NE(job_thread, loop_thread);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        EXPECT_TRUE(co_await asio::this_coro::executor == home);
    });
}

TEST(BlockingPool, TheEventLoopKeepsRunningWhileAJobBlocks) {
    BlockingPool pool("test-pool", 1);
    std::promise<void> released;
    auto release_seen = released.get_future();
    run_coroutine([&]() -> asio::awaitable<void> {
        // The job waits for a coroutine on the same loop; a blocked loop would never run it.
        asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            released.set_value();
            co_return;
        }, asio::detached);
        const bool unblocked = co_await pool.run([&] {
            // The limit turns a blocked loop into a failed expectation after ten seconds instead
            // of a test that hangs.
            return release_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        });
        EXPECT_TRUE(unblocked);
    });
}

TEST(BlockingPool, ExceptionsReachTheAwaitingCoroutine) {
    BlockingPool pool("test-pool", 1);
    run_coroutine([&]() -> asio::awaitable<void> {
        try {
            co_await pool.run([]() -> int { throw std::runtime_error("driver failed"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "driver failed");
        }
        // With a limit of one thread, this shows that a job that threw does not stop the pool from
        // serving the next.
        bool ran = false;
        co_await pool.run([&] { ran = true; });
        EXPECT_TRUE(ran);
    });
}

TEST(BlockingPool, ABurstQueuesInArrivalOrderWithinTheThreadCount) {
    constexpr int jobs = 8;
    BlockingPool narrow("test-pool", 1);
    BlockingPool wide("test-pool", 3);
    // Needs no lock, because the single thread of `narrow` runs one job at a time.
    std::vector<int> start_order;
    std::atomic<int> running = 0;
    std::atomic<int> most_running = 0;
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < jobs; ++i) {
            // `i` is captured by value because the job may run after the loop has moved on.
            asio::co_spawn(executor, narrow.run([&start_order, i] { start_order.push_back(i); }), asio::detached);
            asio::co_spawn(executor, wide.run([&] {
                const int now = ++running;
                int seen = most_running;
                // Raises the maximum without losing another thread's update. With `now` 3 and
                // `seen` 1, if another job has stored 2 meanwhile, the exchange fails, `seen`
                // becomes 2 and the next try stores 3; had it stored 3, the loop would end.
                while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
                }
                // Keeps jobs running long enough to overlap, so that a pool exceeding its limit
                // would show.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --running;
            }), asio::detached);
        }
        co_return;
    });
    EXPECT_EQ(start_order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Only the upper bound is strict, as scheduling does not guarantee that three jobs ever
    // overlap.
    EXPECT_GE(most_running, 1);
    EXPECT_LE(most_running, 3);
}

TEST(BlockingPool, ThreadsStartWithTheLoadNotWithTheLimit) {
    // A limit no machine could honour up front.
    BlockingPool pool("test-pool", std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(pool.started_threads(), 0u);
    constexpr int parallel = 3;
    // No job gets past the latch until all three have arrived, so with fewer than three threads
    // the test would hang.
    std::latch all_running(parallel);
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < parallel; ++i) {
            // Each job waits for the others, so they need a thread each.
            asio::co_spawn(executor, pool.run([&] { all_running.arrive_and_wait(); }), asio::detached);
        }
        co_return;
    });
    EXPECT_EQ(pool.started_threads(), std::size_t{parallel});
    // Jobs one after another reuse the threads already there.
    run_coroutine([&]() -> asio::awaitable<void> {
        // Each job is awaited before the next is submitted, so one thread at a time is enough and
        // the count must stay at 3.
        for (int i = 0; i < 10; ++i) co_await pool.run([] {});
    });
    EXPECT_EQ(pool.started_threads(), std::size_t{parallel});
}

TEST(ProcessPools, TheCpuPoolHasOneThreadPerCore) {
    const runtime::ProcessPools pools;
    EXPECT_EQ(pools.cpu.max_threads(), usable_cores());
    EXPECT_EQ(pools.identity_provider_downloads.max_threads(), 4u);
    EXPECT_EQ(pools.kubernetes_downloads.max_threads(), 4u);
}

}  // namespace
}  // namespace sentrel::runtime
