// When the pool asks a connection whether it is still usable: a probe (a round trip on a real
// driver) each time a pooled one is handed out, the driver's local check each time one comes back;
// and which waiting caller a connection given back goes to.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "drivers/core/connection_pool.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using testing::run_coroutine;
using testing::take;

struct Counts {
    std::atomic<int> opened = 0;
    std::atomic<int> probes = 0;
    std::atomic<int> releases = 0;
};

class FakeConnection : public drivers::PoolConnection {
public:
    explicit FakeConnection(Counts& counts) : counts_(counts), number_(++counts.opened) {}
    bool is_broken() const noexcept override { return broken; }
    bool is_alive() noexcept override {
        ++counts_.probes;
        return !broken && !dead;
    }
    void release_memory() noexcept override { ++counts_.releases; }
    int number() const { return number_; }
    bool broken = false;
    // Found out by a probe only.
    bool dead = false;

private:
    Counts& counts_;
    const int number_;
};

// A pool of at most `connections` fake connections of type C, counted in `counts`.
template <class C>
asio::awaitable<drivers::Pool<C>> open_fake_pool(Counts& counts, std::uint32_t connections,
                                        drivers::PoolClock::duration upkeep = std::chrono::seconds(1)) {
    drivers::PoolSettings settings;
    settings.max_connections = connections;
    settings.maintenance_interval = upkeep;
    co_return take(co_await drivers::Pool<C>::open(
        [&counts] { return std::expected<std::unique_ptr<C>, drivers::SqlError>(std::make_unique<C>(counts)); }, settings));
}

TEST(PoolChecks, PooledConnectionsAreProbedAndBrokenOnesAreDroppedOnReturn) {
    Counts counts;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = co_await open_fake_pool<FakeConnection>(counts, 2);
        const int probes_at_open = counts.probes;
        const auto next_number = [&](bool break_it = false) -> asio::awaitable<int> {
            auto lease = take(co_await pool.acquire());
            co_return co_await std::move(lease).run([&](FakeConnection& connection) {
                connection.broken = break_it;
                return connection.number();
            });
        };

        EXPECT_EQ(co_await next_number(), 1);
        // Given back on the database thread before the caller resumed.
        EXPECT_EQ(pool.idle(), 1u);
        EXPECT_EQ(co_await next_number(), 1);
        EXPECT_EQ(counts.probes - probes_at_open, 2);

        // Broken by its use: closed when it comes back, so no probe is needed to find it, and the
        // next caller gets a new connection, which is not probed either.
        EXPECT_EQ(co_await next_number(true), 1);
        EXPECT_EQ(co_await next_number(), 2);
        EXPECT_EQ(counts.probes - probes_at_open, 3);
        EXPECT_EQ(pool.size(), 1u);
    });
}

// A connection idle since the last upkeep gives back its caches once, until it is used again.
TEST(PoolChecks, IdleConnectionsReleaseTheirCachesOncePerIdleSpell) {
    Counts counts;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = co_await open_fake_pool<FakeConnection>(counts, 1, std::chrono::milliseconds(10));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Waits `time`, or until `releases` calls have been made when that comes first.
        const auto idle = [&](std::chrono::milliseconds time, int releases = 0) -> asio::awaitable<void> {
            const auto until = drivers::PoolClock::now() + time;
            while (drivers::PoolClock::now() < until && (releases == 0 || counts.releases < releases)) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        co_await idle(std::chrono::seconds(10), 1);
        EXPECT_EQ(counts.releases, 1);
        co_await idle(std::chrono::milliseconds(100));  // ten more upkeeps
        EXPECT_EQ(counts.releases, 1);
        co_await take(co_await pool.acquire()).run([](FakeConnection&) {});
        co_await idle(std::chrono::seconds(10), 2);
        EXPECT_EQ(counts.releases, 2);
    });
}

// A driver that can read on the caller's thread unless `would_wait` says a lock is taken.
class InlineReadingConnection : public FakeConnection {
public:
    using FakeConnection::FakeConnection;
    template <class F>
    std::optional<std::invoke_result_t<F&, InlineReadingConnection&>> without_waiting(F& work) {
        const bool waits = would_wait;
        auto result = work(*this);
        if (waits) return std::nullopt;
        return result;
    }
    std::atomic<bool> would_wait = false;
};

// Reads run on the calling thread, probe included; one that would wait, or whose connection is
// dead, runs on a database thread, where a dead connection is replaced.
TEST(PoolChecks, ReadsRunOnTheCallerUnlessTheyWouldWait) {
    Counts counts;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = co_await open_fake_pool<InlineReadingConnection>(counts, 1);
        const auto caller = std::this_thread::get_id();
        struct Ran {
            int connection;
            bool on_caller;
        };
        // Marks the connection for the next read first, the way another user would leave it.
        const auto read = [&](bool would_wait, bool dead) -> asio::awaitable<Ran> {
            co_await take(co_await pool.acquire()).run([&](InlineReadingConnection& connection) {
                connection.would_wait = would_wait;
                connection.dead = dead;
            });
            auto lease = take(co_await pool.acquire());
            co_return co_await std::move(lease).read([&](InlineReadingConnection& connection) {
                const Ran ran{connection.number(), std::this_thread::get_id() == caller};
                connection.would_wait = false;
                return ran;
            });
        };

        const int probes_before = counts.probes;
        const Ran plain = co_await read(false, false);
        EXPECT_TRUE(plain.on_caller);
        EXPECT_EQ(counts.probes - probes_before, 2);  // each hand-out of a pooled connection
        EXPECT_EQ(pool.idle(), 1u);                   // given back at once

        const Ran waiting = co_await read(true, false);
        EXPECT_FALSE(waiting.on_caller);
        EXPECT_EQ(waiting.connection, plain.connection);

        // Dead, as its probe finds: replaced on a database thread, where the read then runs.
        const Ran replaced = co_await read(false, true);
        EXPECT_FALSE(replaced.on_caller);
        EXPECT_NE(replaced.connection, plain.connection);
        EXPECT_EQ((co_await read(false, false)).connection, replaced.connection);
    });
}

// A thread's own reading connection gives back its caches too: not while threads read, once none
// has for a whole upkeep, and not again until one reads.
TEST(PoolChecks, ReadingConnectionsReleaseTheirCachesOnceNoThreadReadsForAnUpkeep) {
    Counts counts;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = co_await open_fake_pool<InlineReadingConnection>(counts, 1, std::chrono::milliseconds(200));
        auto number = [](InlineReadingConnection& connection) { return connection.number(); };
        const auto idle_until_released = [&](int releases) -> asio::awaitable<void> {
            for (int i = 0; i < 1000 && counts.releases < releases; ++i) {
                co_await testing::sleep_for(std::chrono::milliseconds(10));
            }
        };
        // The pooled connection, never used after the pool opened, gives back its caches once.
        const auto reading_until = drivers::PoolClock::now() + std::chrono::seconds(1);
        while (drivers::PoolClock::now() < reading_until) {
            (void)pool.read_on_this_thread(number);
            co_await testing::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(pool.read_on_this_thread(number).has_value());
        EXPECT_EQ(counts.releases, 1);

        co_await idle_until_released(2);
        EXPECT_EQ(counts.releases, 2);
        co_await testing::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(counts.releases, 2);
        EXPECT_TRUE(pool.read_on_this_thread(number).has_value());
        co_await idle_until_released(3);
        EXPECT_EQ(counts.releases, 3);
    });
}

// A connection given back goes to a caller waiting on the same thread, which wakes no other
// thread, before the first in line waiting on another thread; that one is passed over 16 times
// at most.
TEST(PoolChecks, AConnectionGivenBackPrefersACallerOnItsOwnThread) {
    Counts counts;
    asio::io_context other_loop;
    auto keep_running = asio::make_work_guard(other_loop);
    std::jthread other_thread([&] { other_loop.run(); });
    std::mutex order_mutex;
    std::vector<int> order;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = co_await open_fake_pool<FakeConnection>(counts, 1);
        const auto turn = [&](int id) -> asio::awaitable<void> {
            auto lease = take(co_await pool.acquire());
            const std::lock_guard lock(order_mutex);
            order.push_back(id);
        };
        auto held = std::make_unique<drivers::Lease<FakeConnection>>(take(co_await pool.acquire()));
        asio::co_spawn(other_loop, turn(0), asio::detached);
        while (!pool.has_waiters()) co_await testing::sleep_for(std::chrono::milliseconds(1));
        constexpr int local_callers = 20;
        const auto executor = co_await asio::this_coro::executor;
        for (int id = 1; id <= local_callers; ++id) asio::co_spawn(executor, turn(id), asio::detached);
        co_await testing::sleep_for(std::chrono::milliseconds(10));
        held.reset();
        const auto served = [&] {
            const std::lock_guard lock(order_mutex);
            return order.size();
        };
        for (int i = 0; i < 1000 && served() < local_callers + 1; ++i) {
            co_await testing::sleep_for(std::chrono::milliseconds(5));
        }
    });
    keep_running.reset();
    std::vector<int> expected;
    for (int id = 1; id <= 16; ++id) expected.push_back(id);
    expected.push_back(0);
    for (int id = 17; id <= 20; ++id) expected.push_back(id);
    EXPECT_EQ(order, expected);
}

// Deadlines need not come in the order of arrival: a caller that joins the line behind one with a
// later deadline fails at its own.
TEST(PoolChecks, AWaitEndsAtItsOwnDeadlineBehindALaterOne) {
    using Clock = drivers::PoolClock;
    Counts counts;
    std::optional<Clock::duration> later_waited;
    std::optional<Clock::duration> earlier_waited;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = co_await open_fake_pool<FakeConnection>(counts, 1);
        const auto held = take(co_await pool.acquire());
        const auto wait = [&](Clock::duration allowed, std::optional<Clock::duration>& waited) -> asio::awaitable<void> {
            const auto start = Clock::now();
            const auto lease = co_await pool.acquire_until(start + allowed);
            EXPECT_FALSE(lease.has_value());
            waited = Clock::now() - start;
        };
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, wait(std::chrono::milliseconds(1500), later_waited), asio::detached);
        while (!pool.has_waiters()) co_await testing::sleep_for(std::chrono::milliseconds(1));
        asio::co_spawn(executor, wait(std::chrono::milliseconds(100), earlier_waited), asio::detached);
        while (!later_waited) co_await testing::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(earlier_waited.has_value());
    EXPECT_LT(*earlier_waited, std::chrono::seconds(1));
}

}  // namespace
}  // namespace sentrel
