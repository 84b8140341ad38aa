#pragma once
// AppRole administration, the routes of "/auth/approle": roles with their role ids and secret
// ids. Roles belong to no realm; only super administrators manage them.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /auth/approle/role/{name}: 204; creates the role or replaces its settings, keeping its
// role id and secret ids.
boost::asio::awaitable<http::Response> approle_create_role(http::Request& request);
// GET /auth/approle/role/{name}
boost::asio::awaitable<http::Response> approle_get_role(http::Request& request);
// GET /auth/approle/role/{name}/role-id
boost::asio::awaitable<http::Response> approle_get_role_id(http::Request& request);
// POST /auth/approle/role/{name}/secret-id: the only answer that ever shows the secret id.
boost::asio::awaitable<http::Response> approle_generate_secret_id(http::Request& request);
// POST /auth/approle/role/{name}/secret-id/destroy: 204, whether or not the accessor existed.
boost::asio::awaitable<http::Response> approle_destroy_secret_id(http::Request& request);
// DELETE /auth/approle/role/{name}: 204; its secret ids go with it.
boost::asio::awaitable<http::Response> approle_delete_role(http::Request& request);
// GET /auth/approle/role: the role names in ascending order.
boost::asio::awaitable<http::Response> approle_list_roles(http::Request& request);

}  // namespace sentrel::server::endpoints
