#pragma once
// The four session stores as fixtures of one shape for the contract suite: `with_store(body)`
// runs `body(store)` on a fresh store whose clock reads `now`, and the traits say where a
// store's own rules differ from the interface's common ones.

#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "drivers/postgres/pool.hpp"
#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "unit/drivers/redis/redis_fixture.hpp"
#include "session/impls/mysql_session_store.hpp"
#include "session/impls/postgres_session_store.hpp"
#include "session/impls/redis_session_store.hpp"
#include "session/impls/sqlite_session_store.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::testing {

// The SQL stores: a repeated id is refused (with a text that starts so), both ends are enforced
// by the clock and live through their own second, the sweep deletes ended rows, and a client
// named twice in a listing is listed once.
struct SqlRules {
    static constexpr bool replaces_repeated_id = false;
    static constexpr std::string_view repeated_id_failure = "Failed to insert session: ";
    static constexpr bool idle_limit_follows_clock = true;
    static constexpr bool ends_in_second_of_absolute_end = false;
    static constexpr bool sweep_deletes = true;
    static constexpr bool lists_a_repeated_client_once = true;
};

// Redis: a repeated id replaces; the idle limit is the key's expiry in real time; the second
// of the absolute end already ends a session for reads (listings still show it); no sweep; a
// listing reads the client set of each client named, so a client named twice is listed twice.
struct RedisRules {
    static constexpr bool replaces_repeated_id = true;
    static constexpr bool idle_limit_follows_clock = false;
    static constexpr bool ends_in_second_of_absolute_end = true;
    static constexpr bool sweep_deletes = false;
    static constexpr bool lists_a_repeated_client_once = false;
};

using SessionBody = std::function<boost::asio::awaitable<void>(session::SessionStore&)>;

class SqliteSessionBackend : public ::testing::Test, public SqlRules {
public:
    static constexpr const char* name = "SQLite";
    static constexpr std::string_view repeated_id_failure =
        "Failed to insert session: UNIQUE constraint failed: session.session_id";

protected:
    std::int64_t now = 0;

    void with_store(const SessionBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            drivers::SqliteConnectOptions options;
            options.filename = (dir_.path() / "sessions.db").string();
            options.create_if_missing = true;
            auto pool = take(co_await drivers::open_sqlite_pool(options, drivers::PoolSettings{}));
            take(co_await session::open_sqlite_session_schema(pool, drivers::OlderSchema::Upgrade));
            session::SqliteSessionStore store(std::move(pool), [this] { return now; });
            co_await body(store);
        });
    }

private:
    TempDir dir_;
};

class PostgresSessionBackend : public PostgresSchemaTest, public SqlRules {
public:
    static constexpr const char* name = "PostgreSQL";

protected:
    std::int64_t now = 0;

    void with_store(const SessionBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, drivers::pool_settings(2, 0, 5, 60)));
            take(co_await session::open_postgres_session_schema(pool, drivers::OlderSchema::Upgrade));
            session::PostgresSessionStore store(std::move(pool), [this] { return now; });
            co_await body(store);
        });
    }
};

// MariaDB, reading in one compound statement, or in the three statements MySQL servers take.
template <session::MySqlSessionReads reads>
class MySqlSessionBackendReading : public MySqlTest, public SqlRules {
public:
    static constexpr const char* name =
        reads == session::MySqlSessionReads::as_the_server_allows ? "MySQL" : "MySQLInSeparateStatements";

protected:
    std::int64_t now = 0;

    void with_store(const SessionBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
            take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
            session::MySqlSessionStore store(std::move(pool), [this] { return now; }, reads);
            co_await body(store);
        });
    }
};
using MySqlSessionBackend = MySqlSessionBackendReading<session::MySqlSessionReads::as_the_server_allows>;
using MySqlStepsSessionBackend = MySqlSessionBackendReading<session::MySqlSessionReads::in_separate_statements>;

class RedisSessionBackend : public RedisTest, public RedisRules {
public:
    static constexpr const char* name = "Redis";

protected:
    std::int64_t now = 0;

    void with_store(const SessionBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            session::RedisSessionStore store(take(drivers::RedisClient::create(url, 2)), [this] { return now; });
            co_await body(store);
        });
    }
};

}  // namespace sentrel::testing
