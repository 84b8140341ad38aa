#pragma once
// The development seed: a realm, its administrator with a username/password login, and
// optionally a user enrolled in TOTP. Only what is missing is created, so running it again
// changes nothing.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "config/server_params.hpp"
#include "database/database.hpp"
#include "runtime/blocking_pool.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::server {

boost::asio::awaitable<std::expected<void, sentrel_client::error::AuthError>> seed_dev_realm_admin(
    runtime::BlockingPool& hashing, database::Database& database, const config::DevSeedParams& params);

}  // namespace sentrel::server
