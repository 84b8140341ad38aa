// The error each store backend gives when its server stalls past the operation's deadline and
// when its connection is refused: the kinds that the route table's store-failure test
// (tests/unit/server/store_failures_test.cpp) fails its stores with. A value that cannot be read
// is the contract suites' (tests/contract/stores).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/stores/database_factory.hpp"
#include "server/stores/session_store_factory.hpp"
#include "store_servers.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::testing {
namespace {

using config::DatabaseBackend;
using database::AuthDbError;
using sentrel_client::error::AuthError;

config::DatabaseParams store_params(DatabaseBackend backend, const std::string& url) {
    config::DatabaseParams params;
    params.backend = backend;
    params.connection_url = url;
    params.max_connections = 2;
    params.connect_timeout_secs = 1;
    params.operation_timeout_secs = 1;
    return params;
}

// What a read of each store gives while `fail` holds: nothing when it succeeded.
struct Outcome {
    std::optional<AuthDbError::Kind> credential;
    std::optional<AuthError::Kind> session;
};

// Opens the stores on `server` (the credential store only where the backend holds one), reads
// each once, then stalls the server and reads again, then kills it and reads again.
template <class Server>
void expect_failure_kinds(Server& server, DatabaseBackend backend, bool holds_credentials) {
    const SqliteStoreFile initial_password;  // the first start's administrator password
    ASSERT_TRUE(server.start());
    const config::DatabaseParams params = store_params(backend, server.url());
    run_coroutine([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<database::Database> credentials;
        if (holds_credentials) credentials = take(co_await server::stores::create_database(testing::pools().cpu, params));
        auto sessions = take(co_await server::stores::create_session_store_with_collector(params, 3600));
        const auto read = [&]() -> boost::asio::awaitable<Outcome> {
            Outcome outcome;
            if (credentials) {
                const auto realm = co_await credentials->get_realm("_");
                if (!realm) outcome.credential = realm.error().kind();
            }
            const auto session = co_await sessions.store->get_session("no-such-session");
            if (!session) outcome.session = session.error().kind();
            co_return outcome;
        };
        const Outcome served = co_await read();
        EXPECT_FALSE(served.credential);
        EXPECT_FALSE(served.session);

        server.stall();
        const Outcome stalled = co_await read();
        server.resume();
        server.kill();
        const Outcome refused = co_await read();
        for (const auto& [what, outcome] : {std::pair{"stalled", stalled}, std::pair{"refused", refused}}) {
            if (holds_credentials) {
                EXPECT_EQ(outcome.credential, AuthDbError::Kind::Query) << what;
            }
            EXPECT_EQ(outcome.session, AuthError::Kind::Generic) << what;
        }
        // The loop ends only once the collector's task does.
        if (sessions.collector) sessions.collector->abort();
    });
}

TEST(StoreFailureKinds, PostgresGivesQueryAndGenericErrors) {
    PostgresServer postgres;
    expect_failure_kinds(postgres, DatabaseBackend::PostgreSQL, true);
}

TEST(StoreFailureKinds, MySqlGivesQueryAndGenericErrors) {
    MariaDbServer mariadb(3600);
    expect_failure_kinds(mariadb, DatabaseBackend::MySQL, true);
}

TEST(StoreFailureKinds, RedisGivesGenericErrors) {
    RedisServer redis(0);
    expect_failure_kinds(redis, DatabaseBackend::Redis, false);
}

}  // namespace
}  // namespace sentrel::testing
