#pragma once
// The test Redis server in a database of these tests' own, emptied before each test, and a
// direct connection to look at the keys the store leaves; RedisClientTest adds a client of the
// driver's own.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/redis/client.hpp"
#include "drivers/redis/connection.hpp"
#include "support/redis_databases.hpp"
#include "support/run_coroutine.hpp"
#include "support/services.hpp"

namespace sentrel::testing {

class RedisTest : public ::testing::Test {
protected:
    std::string url;

    void SetUp() override {
        std::string base;
        SENTREL_REQUIRE_SERVICE("SENTREL_TEST_REDIS_URL", base);
        url = base + "/" + std::to_string(redis_databases::drivers);
        redis_.emplace(take(drivers::RedisConnection::open(take(drivers::parse_redis_url(url)))));
        take(redis_->command({"FLUSHDB"}));
    }

    drivers::RedisReply command(std::initializer_list<std::string_view> arguments) {
        return take(redis_->command(arguments));
    }

    // Seconds left on the key: -1 without expiry, -2 when the key is gone.
    std::int64_t ttl(std::string_view key) { return *command({"TTL", key}).value().integer(); }

    std::optional<std::string> value(std::string_view key) {
        auto reply = command({"GET", key});
        if (reply.value().is_nil()) return std::nullopt;
        return std::string(*reply.value().text());
    }

    std::vector<std::string> members(std::string_view key) {
        const drivers::RedisReply reply = command({"SMEMBERS", key});
        std::vector<std::string> names;
        for (const auto& member : reply.value().elements()) names.emplace_back(*member.text());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Closes the connection of that client id from the server's side.
    void kill(std::int64_t id) { command({"CLIENT", "KILL", "ID", std::to_string(id)}); }

private:
    std::optional<drivers::RedisConnection> redis_;
};

class RedisClientTest : public RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // One thread, so one idle connection at most: the next lease gets the one just returned.
        client.emplace(take(drivers::RedisClient::create(url, 1)));
    }

    std::optional<drivers::RedisClient> client;
};

}  // namespace sentrel::testing
