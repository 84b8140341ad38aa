/*
 * Opens the credential store for the configured backend and returns it behind the common Database
 * interface. create_database picks the backend and opens its connection pool; finish_store, shared
 * by the three supported ones, wraps the pool in its store type and opens the schema. The
 * StoreAccess value runs through all of it and decides whether a file may be created, how an older
 * schema is treated and whether an empty store is seeded.
 */
#include "server/stores/database_factory.hpp"

#include <fmt/format.h>

#include "database/impls/mysql/mysql_database.hpp"
#include "database/impls/postgres/postgres_database.hpp"
#include "database/impls/sqlite/sqlite_database.hpp"
#include "drivers/core/pool_metrics.hpp"
#include "drivers/mysql/pool.hpp"
#include "drivers/postgres/pool.hpp"
#include "drivers/sqlite/pool.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/stores/pool_settings.hpp"

namespace sentrel::server::stores {
namespace {

using config::DatabaseBackend;
using config::DatabaseParams;
using Opened = std::expected<std::shared_ptr<database::Database>, database::AuthDbError>;

// The store on its opened pool, once its schema's version is checked and, where allowed, the
// schema brought up and an empty store seeded.
template <class Store, class Pool>
boost::asio::awaitable<Opened> finish_store(std::expected<Pool, drivers::SqlError> pool, runtime::BlockingPool& hashing,
                                            const DatabaseParams& params, drivers::StoreAccess access,
                                            std::uint32_t min_password_length) {
    // The pool arrives with its possible error, so a failed open becomes an Init error here for
    // each backend alike.
    if (!pool) co_return std::unexpected(database::AuthDbError::Init(std::move(pool.error().message)));
    // Must come before the next line, which moves the pool into the store.
    drivers::count_pool_connections(metrics::Store::credentials, *pool);
    auto store = std::make_shared<Store>(std::move(*pool), hashing);
    // A copy's target is seeded by the copy, not with an initial administrator.
    const auto seed_floor = access == drivers::StoreAccess::Copy ? std::nullopt
                                                                 : std::optional<std::uint32_t>(min_password_length);
    // An empty seed_floor means no seeding. On an error the store is dropped here, and the caller
    // never sees one whose schema was not accepted.
    CO_RETURN_IF_ERROR(
        co_await store->open_schema(drivers::older_schema_of(access, params.auto_init_schema), seed_floor));
    co_return store;
}

boost::asio::awaitable<Opened> open_sqlite_database(runtime::BlockingPool& hashing, const DatabaseParams& params,
                                                    drivers::StoreAccess access, std::uint32_t min_password_length) {
    auto options = drivers::parse_sqlite_url(params.connection_url);
    if (!options) {
        co_return std::unexpected(
            database::AuthDbError::Init(fmt::format("Invalid SQLite URL {}: {}", params.connection_url, options.error())));
    }
    // With ReadOnly or Existing a missing file is an error instead of a new, empty database, so a
    // mistyped path does not pass as an empty store.
    options->create_if_missing = access == drivers::StoreAccess::Serve || access == drivers::StoreAccess::Copy;
    // Follows the access mode alone; whatever the URL parser had set in these two options is
    // replaced.
    options->read_only = access == drivers::StoreAccess::ReadOnly;
    auto pool = co_await drivers::open_sqlite_pool(std::move(*options), pool_settings_of(params));
    co_return co_await finish_store<database::SqliteDatabase>(std::move(pool), hashing, params, access, min_password_length);
}

}  // namespace

boost::asio::awaitable<Opened> create_database(runtime::BlockingPool& hashing, const DatabaseParams& params,
                                               drivers::StoreAccess access, std::uint32_t min_password_length) {
    switch (params.backend) {
        case DatabaseBackend::SQLite: co_return co_await open_sqlite_database(hashing, params, access, min_password_length);
        case DatabaseBackend::PostgreSQL: {
            // Access is not passed to the pool here, unlike for SQLite: on a database server it
            // takes effect only in finish_store's schema step.
            auto pool = co_await drivers::open_postgres_pool(params.connection_url, pool_settings_of(params));
            co_return co_await finish_store<database::PostgresDatabase>(std::move(pool), hashing, params, access,
                                                                        min_password_length);
        }
        case DatabaseBackend::MySQL: {
            auto pool = co_await drivers::open_mysql_pool(params.connection_url, pool_settings_of(params));
            co_return co_await finish_store<database::MySqlDatabase>(std::move(pool), hashing, params, access,
                                                                     min_password_length);
        }
        case DatabaseBackend::Redis: break;
    }
    // Redis ends up here as an error at run time, since the same DatabaseParams type also
    // describes session stores, where Redis is a known backend.
    co_return std::unexpected(database::AuthDbError::Init("Redis database backend is not supported"));
}

}  // namespace sentrel::server::stores
