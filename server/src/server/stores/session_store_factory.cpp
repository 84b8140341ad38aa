/*
 * Turns database parameters into an opened session store. create_session_store_with_collector
 * picks an opener by backend; the SQL openers each connect a pool of their own kind and hand it to
 * finish_sql_store, while the Redis opener does its checks itself. The access travels along with
 * the parameters: it has a say in how an older schema is treated and, for SQL stores, in whether
 * pool metrics and the collector start. On each path the schema step comes before the store object
 * is made, so a refusal reaches the caller as an error and no store exists yet.
 */
#include "server/stores/session_store_factory.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "drivers/core/pool_metrics.hpp"
#include "drivers/mysql/pool.hpp"
#include "drivers/postgres/pool.hpp"
#include "drivers/redis/client.hpp"
#include "drivers/sqlite/pool.hpp"
#include "drivers/sqlite/url.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/stores/pool_settings.hpp"
#include "session/impls/mysql_session_store.hpp"
#include "session/impls/postgres_session_store.hpp"
#include "session/impls/redis_session_schema.hpp"
#include "session/impls/redis_session_store.hpp"
#include "session/impls/sqlite_session_store.hpp"

namespace sentrel::server::stores {
namespace {

using config::DatabaseBackend;
using config::DatabaseParams;
using sentrel_client::error::AuthError;
using Created = std::expected<SessionStoreWithCollector, AuthError>;

// Gives a URL that does not parse and a file that does not open the same wording, so only the
// cause tells them apart.
std::unexpected<AuthError> sqlite_connect_failure(std::string_view cause) {
    return std::unexpected(AuthError::Init(fmt::format("Failed to connect to SQLite: {}", cause)));
}

// An SQL store on its opened pool: its schema's version checked and, where allowed, the schema
// brought up; then, when serving, the collector.
template <typename Store, typename Pool, typename OpenSchema>
boost::asio::awaitable<Created> finish_sql_store(Pool pool, OpenSchema open_schema, const DatabaseParams& params,
                                                 std::uint64_t cleanup_interval_seconds, drivers::StoreAccess access) {
    // The pool is passed as an lvalue because the store takes it over below. An error here ends
    // the coroutine before a store or a collector exists.
    CO_RETURN_IF_ERROR(co_await open_schema(pool, drivers::older_schema_of(access, params.auto_init_schema)));
    // Opened for maintenance or a copy, the store is returned with neither pool metrics nor a
    // collector, and cleanup_interval_seconds goes unused.
    if (access != drivers::StoreAccess::Serve) co_return SessionStoreWithCollector{std::make_shared<Store>(std::move(pool)), std::nullopt};
    // The pool must be registered before the next line moves it into the store.
    drivers::count_pool_connections(metrics::Store::sessions, pool);
    std::shared_ptr<session::SessionStore> store = std::make_shared<Store>(std::move(pool));
    // The store is not moved in this call, because the result below still needs it.
    auto collector = session::start_stale_session_collector(store, cleanup_interval_seconds,
                                                            co_await boost::asio::this_coro::executor);
    co_return SessionStoreWithCollector{std::move(store), std::move(collector)};
}

// A missing file is created when the store is served, as the credential store's is.
boost::asio::awaitable<Created> open_sqlite_store(const DatabaseParams& params, std::uint64_t cleanup_interval_seconds,
                                                  drivers::StoreAccess access) {
    auto options = drivers::parse_sqlite_url(params.connection_url);
    if (!options) co_return sqlite_connect_failure(options.error());
    // Set from the access alone, whatever the parsed options held: an opening for Serve or Copy
    // may create the file, the others may not.
    options->create_if_missing = access == drivers::StoreAccess::Serve || access == drivers::StoreAccess::Copy;
    // The access can add the read-only mode but not lift it: a URL that asks for read-only keeps
    // it even when the store is served.
    options->read_only = options->read_only || access == drivers::StoreAccess::ReadOnly;
    // A power cut may forget the last logins and slides, which only shortens sessions.
    options->synchronous = drivers::SqliteConnectOptions::Synchronous::Normal;
    auto pool = co_await drivers::open_sqlite_pool(std::move(*options), pool_settings_of(params));
    if (!pool) co_return sqlite_connect_failure(pool.error().message);
    co_return co_await finish_sql_store<session::SqliteSessionStore>(
        std::move(*pool), &session::open_sqlite_session_schema, params, cleanup_interval_seconds, access);
}

// The access goes to finish_sql_store and not to the pool, so the connection is opened the same
// way for each access; the difference lies in the schema step and the collector. The MySQL opener
// works alike.
boost::asio::awaitable<Created> open_postgres_store(const DatabaseParams& params,
                                                    std::uint64_t cleanup_interval_seconds, drivers::StoreAccess access) {
    auto pool = co_await drivers::open_postgres_pool(params.connection_url, pool_settings_of(params));
    if (!pool) {
        co_return std::unexpected(
            AuthError::Init(fmt::format("Failed to connect to PostgreSQL: {}", pool.error().message)));
    }
    co_return co_await finish_sql_store<session::PostgresSessionStore>(
        std::move(*pool), &session::open_postgres_session_schema, params, cleanup_interval_seconds, access);
}

boost::asio::awaitable<Created> open_mysql_store(const DatabaseParams& params, std::uint64_t cleanup_interval_seconds,
                                                 drivers::StoreAccess access) {
    auto pool = co_await drivers::open_mysql_pool(params.connection_url, pool_settings_of(params));
    if (!pool) {
        co_return std::unexpected(AuthError::Init(fmt::format("Failed to connect to MySQL: {}", pool.error().message)));
    }
    co_return co_await finish_sql_store<session::MySqlSessionStore>(
        std::move(*pool), &session::open_mysql_session_schema, params, cleanup_interval_seconds, access);
}

// Redis removes ended sessions through key expiry: no collector. The server must answer PING,
// and its keys' version be checked, before the store is handed out.
boost::asio::awaitable<Created> open_redis_store(const DatabaseParams& params, drivers::StoreAccess access) {
    // The client gets both time-outs in seconds straight from the parameters, without the pool
    // settings that the SQL stores use.
    auto client = drivers::RedisClient::create(params.connection_url, drivers::RedisClient::default_threads,
                                      std::chrono::seconds(params.operation_timeout_secs),
                                      std::chrono::seconds(params.connect_timeout_secs));
    if (!client) {
        co_return std::unexpected(AuthError::Init(fmt::format("Failed to create Redis client: {}", client.error())));
    }
    // The check is a plain function, not a coroutine, and runs through on_threads. It refers to
    // the client in this coroutine's frame, so the client must stay in place until the check has
    // finished. The connection is local to it and gone when it returns.
    const auto ping_and_check = [&client, older = drivers::older_schema_of(access, params.auto_init_schema)]() -> std::expected<void, AuthError> {
        auto connection = client->connect();
        if (!connection) {
            return std::unexpected(AuthError::Init(fmt::format("Failed to connect to Redis: {}", connection.error())));
        }
        auto pong = connection->command({"PING"});
        if (!pong) return std::unexpected(AuthError::Init(fmt::format("Failed to ping Redis: {}", pong.error())));
        // An answer is not enough: a reply of another type fails the opening. The text itself is
        // not compared with PONG.
        if (!pong->value().text()) {
            return std::unexpected(AuthError::Init("Failed to ping Redis: the reply is not a text"));
        }
        return session::open_redis_session_schema(*connection, older);
    };
    // The check is awaited under the client's own operation deadline. The client is moved into the
    // store after this line and not before, since the check still uses it.
    CO_RETURN_IF_ERROR(co_await client->on_threads(ping_and_check, client->operation_end()));
    co_return SessionStoreWithCollector{std::make_shared<session::RedisSessionStore>(std::move(*client)), std::nullopt};
}

}  // namespace

// The parameters are taken by value so that they live in this coroutine's frame: the openers hold
// references to them across their suspensions, and a caller's temporary could be gone by then.
boost::asio::awaitable<Created> create_session_store_with_collector(DatabaseParams params,
                                                                    std::uint64_t cleanup_interval_seconds,
                                                                    drivers::StoreAccess access) {
    switch (params.backend) {
        case DatabaseBackend::SQLite:
            co_return co_await open_sqlite_store(params, cleanup_interval_seconds, access);
        case DatabaseBackend::PostgreSQL:
            co_return co_await open_postgres_store(params, cleanup_interval_seconds, access);
        case DatabaseBackend::MySQL:
            co_return co_await open_mysql_store(params, cleanup_interval_seconds, access);
        case DatabaseBackend::Redis:
            co_return co_await open_redis_store(params, access);
    }
    // Reached by a backend value that no case above names; it becomes an ordinary error instead of
    // running off the end of the coroutine.
    co_return std::unexpected(AuthError::Init("unknown session store backend"));
}

}  // namespace sentrel::server::stores
