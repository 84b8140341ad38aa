#pragma once
// The credential store of start-up: the backend that the database parameters name, opened and,
// when asked, initialised before anything else uses it.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "database/database.hpp"
#include "server/parameters/database_params.hpp"
#include "sql/pool_core.hpp"
#include "sql/store_access.hpp"

namespace sentrel {

// The pool settings of a store's database parameters, for the credential and session stores.
PoolSettings pool_settings_of(const server::parameters::DatabaseParams& params);

// Opens the pool on the calling coroutine's executor, which must outlive the store.
boost::asio::awaitable<std::expected<std::shared_ptr<Database>, AuthDbError>> create_database(
    const server::parameters::DatabaseParams& params, StoreAccess access = StoreAccess::Serve);

}  // namespace sentrel
