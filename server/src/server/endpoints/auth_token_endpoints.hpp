#pragma once
// Token self-service, the routes of "/auth/token": the holder of a live app token (checked by
// AppTokenExtract) looks at it, extends it or ends it.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// GET /auth/token/lookup-self: {"data": {...}} about the presented token.
boost::asio::awaitable<http::Response> auth_token_lookup_self(http::Request& request);
// POST /auth/token/renew-self: one more lease from now for a renewable, expiring token.
boost::asio::awaitable<http::Response> auth_token_renew_self(http::Request& request);
// POST /auth/token/revoke-self: 204; the token is deleted.
boost::asio::awaitable<http::Response> auth_token_revoke_self(http::Request& request);

}  // namespace sentrel::server::endpoints
