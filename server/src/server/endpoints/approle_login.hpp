#pragma once
// The AppRole login, PUT or POST on "/auth/approle/login": a role id, and for roles that bind
// them a secret id, exchanged for an app token. Each login spends one use of the secret id.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// 200 {"auth": {...}} with the new token; 403 for every unknown or spent credential alike.
boost::asio::awaitable<http::Response> approle_login(http::Request& request);

}  // namespace sentrel::server::endpoints
