// When the pool asks a connection whether it is still usable: a probe (a round trip on a real
// driver) each time a pooled one is handed out, the driver's local check each time one comes back.

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "sql/connection_pool.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using testing::run_coroutine;
using testing::take;

struct Counts {
    std::atomic<int> opened = 0;
    std::atomic<int> probes = 0;
};

class FakeConnection : public PoolConnection {
public:
    explicit FakeConnection(Counts& counts) : counts_(counts), number_(++counts.opened) {}
    bool is_broken() const noexcept override { return broken; }
    bool is_alive() noexcept override {
        ++counts_.probes;
        return !broken;
    }
    int number() const { return number_; }
    bool broken = false;

private:
    Counts& counts_;
    const int number_;
};

TEST(PoolChecks, PooledConnectionsAreProbedAndBrokenOnesAreDroppedOnReturn) {
    Counts counts;
    PoolSettings settings;
    settings.max_connections = 2;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await Pool<FakeConnection>::open(
            [&] { return std::expected<std::unique_ptr<FakeConnection>, SqlError>(std::make_unique<FakeConnection>(counts)); },
            settings));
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

}  // namespace
}  // namespace sentrel
