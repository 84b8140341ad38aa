#pragma once
// Start-up after the configuration is read: preparation of the stores, keys and server, then
// running the server until it stops.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "sentrel_client/error/auth_error.hpp"
#include "server/parameters/server_params.hpp"

namespace sentrel::server {

using sentrel_client::error::AuthError;
using parameters::ServerParams;

// Runs the server described by `params` until it stops.
boost::asio::awaitable<std::expected<void, AuthError>> start_sentrel(std::shared_ptr<const ServerParams> params);

}  // namespace sentrel::server
