#pragma once
// Public handlers of the client API.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// GET /public/version: the release version compiled into the server.
boost::asio::awaitable<http::Response> version_endpoint(http::Request& request);
// GET /public/roles: the configured role names, in configuration order.
boost::asio::awaitable<http::Response> roles_endpoint(http::Request& request);

}  // namespace sentrel::server::endpoints
