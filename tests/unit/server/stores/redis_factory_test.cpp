/*
 * Checks how the session store factory opens a Redis store. The failure cases build their own
 * parameters and compare the error text, which names the step that stopped: creating the client,
 * connecting or pinging. They need no Redis server, since they use loopback addresses and a small
 * peer that refuses its first command. The success case runs against the fixture's server and
 * looks at the keys left behind through the fixture's own `command`.
 */
#include "server/stores/session_store_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/one_connection_server.hpp"
#include "unit/drivers/redis/redis_fixture.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using config::DatabaseBackend;
using config::DatabaseParams;
using sentrel::testing::failure_text;
using sentrel::testing::run_coroutine;
using sentrel::testing::take;
using ::testing::StartsWith;

// Sets only the backend and URL; the other settings keep the defaults of `DatabaseParams`.
DatabaseParams redis_params(std::string url) {
    DatabaseParams params;
    params.backend = DatabaseBackend::Redis;
    params.connection_url = std::move(url);
    return params;
}

std::string open_failure(std::string url) {
    std::string failure;
    run_coroutine([&]() -> asio::awaitable<void> {
        // The text is stored in the outer variable because the coroutine itself returns nothing;
        // it is read once `run_coroutine` is done.
        failure = failure_text(co_await server::stores::create_session_store_with_collector(redis_params(url), 60));
    });
    return failure;
}

// Serves a Redis peer that answers its first command with an error reply.
void refuse_first_command(asio::ip::tcp::socket& socket) {
    char request[256];
    // What the request says does not matter, only that something has arrived before the reply goes
    // out.
    socket.read_some(asio::buffer(request));
    // In the Redis protocol a leading `-` marks an error reply ended by CRLF, so the client
    // reports just `ERR ping refused`.
    asio::write(socket, asio::buffer(std::string_view("-ERR ping refused\r\n")));
    sentrel::testing::read_until_closed(socket);
}

TEST(RedisSessionStoreFactory, FailuresStopStartUpWithTheirStep) {
    EXPECT_EQ(open_failure("memcached://127.0.0.1"),
              "server initialization error: Failed to create Redis client: invalid Redis URL: unsupported "
              "scheme 'memcached' (redis, redis+unix or unix)");
    // `rediss` is accepted as a scheme, unlike `memcached` above, and is refused only at the
    // connect step.
    EXPECT_EQ(open_failure("rediss://127.0.0.1:1"),
              "server initialization error: Failed to connect to Redis: TLS connections to Redis are not supported");
    // Only the prefix is compared, as the rest depends on how the connection attempt fails.
    EXPECT_THAT(open_failure("redis://127.0.0.1:1"), StartsWith("server initialization error: Failed to connect to Redis: "));
    const sentrel::testing::OneConnectionServer refusing(refuse_first_command);
    EXPECT_EQ(open_failure(refusing.url("redis")), "server initialization error: Failed to ping Redis: ERR ping refused");
}

using RedisSessionStoreFactoryTest = sentrel::testing::RedisTest;

TEST_F(RedisSessionStoreFactoryTest, OpensAStoreWithoutCollectorIgnoringPoolSettings) {
    DatabaseParams params = redis_params(url);
    // A pool limit of zero would leave no connection if it were applied, so the working store
    // below shows it is ignored.
    params.max_connections = 0;
    params.auto_init_schema = true;
    run_coroutine([&]() -> asio::awaitable<void> {
        auto created = take(co_await server::stores::create_session_store_with_collector(params, 60));
        EXPECT_FALSE(created.collector);
        Realm realm;
        realm.id = "r1";
        realm.session_max_age_seconds = 3600;
        realm.session_max_stale_age_seconds = 600;
        const AuthenticatedClientScheme alice{"alice", AuthScheme::UsernamePassword};
        take(co_await created.store->upsert_session("s1", realm, alice, "_ea_=s1"));
        EXPECT_TRUE(take(co_await created.store->get_session("s1")));
    });
    // The keys' schema version, the session and its client set, nothing else.
    EXPECT_EQ(command({"EXISTS", "sentrel_schema:session"}).value().integer(), 1);
    // The exact total holds only if the fixture's database was empty before the store opened, and
    // it would catch any extra key the factory or the upsert wrote.
    EXPECT_EQ(command({"DBSIZE"}).value().integer(), 3);
}

}  // namespace
}  // namespace sentrel::session
