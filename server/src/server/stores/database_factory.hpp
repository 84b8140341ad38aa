#pragma once
// The credential store of start-up: the backend that the database parameters name, opened and,
// when asked, initialised before anything else uses it.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/database_params.hpp"
#include "database/database.hpp"
#include "database/password_floor.hpp"
#include "drivers/core/store_access.hpp"
#include "runtime/blocking_pool.hpp"

namespace sentrel::server::stores {

// Opens the pool on the calling coroutine's executor, which must outlive the store. An empty
// store is seeded with an initial password of at least `min_password_length` code points. The
// store hashes and checks passwords on `hashing`, which outlives it.
boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, database::AuthDbError>> create_database(
    runtime::BlockingPool& hashing, const config::DatabaseParams& params, drivers::StoreAccess access = drivers::StoreAccess::Serve,
    std::uint32_t min_password_length = database::default_min_password_length);

}  // namespace sentrel::server::stores
