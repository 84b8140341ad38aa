// Commands of many requests of one event loop on the loop's one connection.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/redis/client.hpp"
#include "support/one_connection_server.hpp"
#include "unit/drivers/redis/redis_fixture.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using drivers::RedisCommand;
using drivers::RedisResult;
using sentrel::testing::run_coroutine;
using sentrel::testing::take;
using ::testing::EndsWith;
using ::testing::StartsWith;

std::string text_of(const RedisResult& result) {
    if (!result) return "error: " + result.error().message;
    if (const auto text = result->value().text()) return std::string(*text);
    if (const auto integer = result->value().integer()) return std::to_string(*integer);
    return result->value().is_nil() ? "nil" : "other";
}

class RedisPipelinesTest : public testing::RedisClientTest {
protected:
    asio::awaitable<RedisResult> send(RedisCommand command) {
        co_return co_await client->command(std::move(command), client->operation_end());
    }

    // The ids of the connections that the loop's commands came on.
    asio::awaitable<std::int64_t> connection_id() {
        co_return *take(co_await send(RedisCommand::of("CLIENT", "ID"))).value().integer();
    }
};

TEST_F(RedisPipelinesTest, ConcurrentRequestsOfALoopShareOneConnectionAndEachGetsItsOwnReply) {
    constexpr int requests = 200;
    std::vector<std::string> replies(requests);
    std::vector<std::int64_t> ids(requests);
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < requests; ++i) {
            asio::co_spawn(
                executor,
                [&, i]() -> asio::awaitable<void> {
                    const std::string key = "k" + std::to_string(i);
                    take(co_await send(RedisCommand::of("SET", key, std::to_string(i * 7))));
                    replies[i] = text_of(co_await send(RedisCommand::of("GET", key)));
                    ids[i] = co_await connection_id();
                },
                asio::detached);
        }
    });
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(replies[i], std::to_string(i * 7)) << i;
        EXPECT_EQ(ids[i], ids[0]) << i;
    }
}

TEST_F(RedisPipelinesTest, AnErrorReplyFailsItsCommandAlone) {
    run_coroutine([&]() -> asio::awaitable<void> {
        command({"SET", "text", "not a number"});
        const auto executor = co_await asio::this_coro::executor;
        std::optional<RedisResult> failed;
        asio::co_spawn(
            executor, [&]() -> asio::awaitable<void> { failed = co_await send(RedisCommand::of("INCR", "text")); },
            asio::detached);
        const auto after = co_await send(RedisCommand::of("INCR", "counter"));
        EXPECT_THAT(text_of(*failed), StartsWith("error: ERR value is not an integer"));
        EXPECT_EQ(text_of(after), "1");
    });
}

TEST_F(RedisPipelinesTest, AQuietConnectionClosedByTheServerIsReplacedWithoutFailing) {
    run_coroutine([&]() -> asio::awaitable<void> {
        const std::int64_t first = co_await connection_id();
        kill(first);
        EXPECT_EQ(text_of(co_await send(RedisCommand::of("SET", "k", "v"))), "OK");
        EXPECT_NE(co_await connection_id(), first);
    });
    // In the database of the URL, selected again on the new connection.
    EXPECT_EQ(value("k"), "v");
}

TEST_F(RedisPipelinesTest, ACommandInFlightWhenABusyLinkFailsFailsAndTheNextGetsANewConnection) {
    run_coroutine([&]() -> asio::awaitable<void> {
        const std::int64_t first = co_await connection_id();
        const auto executor = co_await asio::this_coro::executor;
        // Spawned in this order, the two go out in one write, the ping first.
        std::optional<RedisResult> ping, blocked;
        asio::co_spawn(
            executor, [&]() -> asio::awaitable<void> { ping = co_await send(RedisCommand::of("PING")); },
            asio::detached);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> { blocked = co_await send(RedisCommand::of("BLPOP", "never", "5")); },
            asio::detached);
        asio::steady_timer tick(executor);
        const auto until = [&](const std::optional<RedisResult>& result) -> asio::awaitable<void> {
            while (!result) {
                tick.expires_after(std::chrono::milliseconds(5));
                co_await tick.async_wait(asio::use_awaitable);
            }
        };
        co_await until(ping);
        // The ping was answered behind the pop: the link worked, so the pop may have run and is
        // not sent again once the link fails.
        kill(first);
        co_await until(blocked);
        EXPECT_TRUE(!*blocked && !blocked->error().unconnected) << text_of(*blocked);
        EXPECT_NE(co_await connection_id(), first);
    });
}

TEST(RedisPipelinesUnreachable, CommandsFailAsUnconnected) {
    run_coroutine([]() -> asio::awaitable<void> {
        const auto client = take(drivers::RedisClient::create("redis://127.0.0.1:1", 1));
        const auto result = co_await client.command(RedisCommand::of("PING"), client.operation_end());
        EXPECT_TRUE(!result && result.error().unconnected) << text_of(result);
    });
}

TEST(RedisPipelinesDeadline, EveryCommandInFlightTimesOutAndTheConnectionIsClosed) {
    // Takes commands and never answers.
    const testing::OneConnectionServer silent(testing::read_until_closed);
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto client =
            take(drivers::RedisClient::create(silent.url("redis"), 1, std::chrono::milliseconds(300)));
        const auto executor = co_await asio::this_coro::executor;
        std::optional<RedisResult> first;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> { first = co_await client.command(RedisCommand::of("GET", "a"), client.operation_end()); },
            asio::detached);
        const auto start = std::chrono::steady_clock::now();
        const auto second = co_await client.command(RedisCommand::of("GET", "b"), client.operation_end());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_THAT(text_of(*first), EndsWith("timed out after 0.3 s"));
        EXPECT_THAT(text_of(second), EndsWith("timed out after 0.3 s"));
    });
}

}  // namespace
}  // namespace sentrel
