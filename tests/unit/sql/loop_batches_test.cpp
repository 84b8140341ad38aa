// Reads of one event loop gathered into batches: who gets what, how large a batch grows, the
// deadline a batch runs to, and a batch that throws.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "sql/loop_batches.hpp"
#include "support/at_once.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using drivers::PoolClock;
using Batches = sql::LoopBatches<int, std::string, std::string>;

std::string failed(drivers::SqlError error) { return "failed: " + error.message; }

// What each batch asked for, and the deadline it ran to.
struct Recorded {
    std::vector<std::vector<int>> keys;
    std::vector<PoolClock::time_point> deadlines;
};

// Answers key k with "v<k>", after giving the loop a turn, as a round trip to a server would.
Batches::Run answering(Recorded& recorded) {
    return [&recorded](std::span<const int> keys, PoolClock::time_point deadline)
               -> asio::awaitable<std::vector<Batches::Outcome>> {
        recorded.keys.emplace_back(keys.begin(), keys.end());
        recorded.deadlines.push_back(deadline);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        std::vector<Batches::Outcome> outcomes;
        for (const int key : keys) {
            if (key < 0) throw std::runtime_error("the server went away");
            outcomes.push_back("v" + std::to_string(key));
        }
        co_return outcomes;
    };
}

// Reads of keys 0..n-1 (key k ending at base + k seconds) started at once; their answers.
asio::awaitable<std::vector<std::string>> read_at_once(const Batches& batches, std::vector<int> keys,
                                                       PoolClock::time_point base) {
    std::vector<std::string> got(keys.size());
    testing::AtOnce at_once(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        at_once.start(batches.read(keys[i], base + std::chrono::seconds(keys[i] < 0 ? 100 : keys[i])),
                      [&got, i](Batches::Outcome outcome) { got[i] = outcome ? *outcome : outcome.error(); });
    }
    co_await at_once.all_done();
    co_return got;
}

TEST(LoopBatches, ReadsAskedForMeanwhileShareTheNextBatchUpToItsLimit) {
    Recorded recorded;
    const Batches batches(answering(recorded), &failed, 4);
    const auto base = PoolClock::now() + std::chrono::hours(1);
    std::vector<std::string> got;
    std::size_t first_round = 0;
    std::vector<std::string> alone;
    const std::vector<int> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<int> one{5};
    // One loop for both rounds: a set of batches lives no longer than the loops that use it.
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        got = co_await read_at_once(batches, ten, base);
        first_round = recorded.keys.size();
        alone = co_await read_at_once(batches, one, base);
    });
    for (int key = 0; key < 10; ++key) EXPECT_EQ(got[key], "v" + std::to_string(key));

    // Every read in exactly one batch, in the order asked; no batch above the limit, and fewer
    // batches than reads.
    std::vector<int> all;
    for (std::size_t i = 0; i < first_round; ++i) {
        const auto& keys = recorded.keys[i];
        EXPECT_LE(keys.size(), 4U);
        all.insert(all.end(), keys.begin(), keys.end());
        // A batch ends at the earliest deadline among its reads.
        EXPECT_EQ(recorded.deadlines[i], base + std::chrono::seconds(keys.front()));
    }
    EXPECT_EQ(all, ten);
    EXPECT_LT(first_round, 10U);

    // Once the loop is idle again, a read goes out at once, alone.
    EXPECT_EQ(alone, std::vector<std::string>{"v5"});
    ASSERT_EQ(recorded.keys.size(), first_round + 1);
    EXPECT_EQ(recorded.keys.back(), std::vector<int>{5});
}

TEST(LoopBatches, ABatchThatThrowsFailsEachOfItsReadsAndTheNextBatchStillRuns) {
    Recorded recorded;
    const Batches batches(answering(recorded), &failed, 2);
    const auto base = PoolClock::now() + std::chrono::hours(1);
    const std::vector<int> keys{1, 2, -1, 3, 4, 5, 6};
    const auto got = testing::run_coroutine(read_at_once(batches, keys, base));
    ASSERT_GT(recorded.keys.size(), 1U);
    for (const auto& batch : recorded.keys) {
        const bool thrown = std::ranges::find(batch, -1) != batch.end();
        for (const int key : batch) {
            const auto at = std::ranges::find(keys, key) - keys.begin();
            EXPECT_EQ(got[at], thrown ? "failed: the server went away" : "v" + std::to_string(key)) << "key " << key;
        }
    }
}

}  // namespace
}  // namespace sentrel
