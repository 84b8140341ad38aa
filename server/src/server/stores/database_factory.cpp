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

boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, database::AuthDbError>> open_sqlite_database(
    const DatabaseParams& params, drivers::StoreAccess access) {
    auto options = drivers::parse_sqlite_url(params.connection_url);
    if (!options) {
        co_return std::unexpected(
            database::AuthDbError::Init(fmt::format("Invalid SQLite URL {}: {}", params.connection_url, options.error())));
    }
    options->create_if_missing = access == drivers::StoreAccess::Serve;
    options->read_only = access == drivers::StoreAccess::ReadOnly;
    auto pool = co_await drivers::open_sqlite_pool(std::move(*options),
                                          pool_settings_of(params));
    if (!pool) co_return std::unexpected(database::AuthDbError::Init(std::move(pool.error().message)));
    drivers::count_pool_connections(metrics::Store::credentials, *pool);
    co_return std::make_shared<database::SqliteDatabase>(std::move(*pool));
}

boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, database::AuthDbError>> open_mysql_database(
    const DatabaseParams& params) {
    auto pool = co_await drivers::open_mysql_pool(params.connection_url,
                                         pool_settings_of(params));
    if (!pool) co_return std::unexpected(database::AuthDbError::Init(std::move(pool.error().message)));
    drivers::count_pool_connections(metrics::Store::credentials, *pool);
    co_return std::make_shared<database::MySqlDatabase>(std::move(*pool));
}

boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, database::AuthDbError>> open_postgres_database(
    const DatabaseParams& params) {
    auto pool = co_await drivers::open_postgres_pool(params.connection_url,
                                            pool_settings_of(params));
    if (!pool) co_return std::unexpected(database::AuthDbError::Init(std::move(pool.error().message)));
    drivers::count_pool_connections(metrics::Store::credentials, *pool);
    co_return std::make_shared<database::PostgresDatabase>(std::move(*pool));
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, database::AuthDbError>> create_database(
    const DatabaseParams& params, drivers::StoreAccess access) {
    std::expected<std::shared_ptr<database::Database>, database::AuthDbError> store;
    switch (params.backend) {
        case DatabaseBackend::SQLite: store = co_await open_sqlite_database(params, access); break;
        case DatabaseBackend::PostgreSQL: store = co_await open_postgres_database(params); break;
        case DatabaseBackend::MySQL: store = co_await open_mysql_database(params); break;
        case DatabaseBackend::Redis:
            store = std::unexpected(database::AuthDbError::Init("Redis database backend is not supported"));
            break;
    }
    if (!store) co_return store;
    if (params.auto_init_schema && access == drivers::StoreAccess::Serve) {
        CO_RETURN_IF_ERROR(co_await (*store)->init());
    }
    co_return store;
}

}  // namespace sentrel::server::stores
