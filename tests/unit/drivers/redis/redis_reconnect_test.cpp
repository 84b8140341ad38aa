// Pooled connections that the server closed behind the client's back (restart, idle time-out).

#include <string>

#include <gtest/gtest.h>

#include "drivers/redis/client.hpp"
#include "unit/drivers/redis/redis_fixture.hpp"

namespace sentrel {
namespace {

using sentrel::testing::take;

class RedisReconnect : public testing::RedisClientTest {
protected:
    std::int64_t client_id(drivers::RedisConnection& connection) {
        return *take(connection.command({"CLIENT", "ID"})).value().integer();
    }
};

TEST_F(RedisReconnect, AnIdleConnectionClosedByTheServerIsReplacedWithoutFailing) {
    std::int64_t first = 0;
    {
        auto lease = take(client->acquire());
        first = client_id(lease.connection());
    }
    kill(first);
    auto lease = take(client->acquire());
    auto reply = lease.connection().command({"SET", "k", "v"});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_NE(client_id(lease.connection()), first);
    EXPECT_FALSE(lease.connection().broken());
    // In the database of the URL, selected again on the fresh connection.
    EXPECT_EQ(value("k"), "v");
}

TEST_F(RedisReconnect, AConnectionThatAnsweredIsNotRetriedBehindTheCallersBack) {
    auto lease = take(client->acquire());
    kill(client_id(lease.connection()));
    // The server answered on this lease already: a later failure may have left work half done.
    EXPECT_FALSE(lease.connection().command({"SET", "k", "v"}).has_value());
    EXPECT_TRUE(lease.connection().broken());
    EXPECT_EQ(value("k"), std::nullopt);
}

}  // namespace
}  // namespace sentrel
