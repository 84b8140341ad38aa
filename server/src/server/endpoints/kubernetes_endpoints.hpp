#pragma once
// Kubernetes role administration, the routes of "/auth/kubernetes": where a cluster's key set
// lives, which service accounts may log in and how long their app tokens last. Only super
// administrators manage them; every Kubernetes login reads its role afresh.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::server::endpoints {

// A stored role list (names, namespaces, audiences): a JSON array of texts. Anything else is
// Generic "role has corrupt {column} data".
std::expected<std::vector<std::string>, sentrel_client::error::AuthError> stored_role_list(std::string_view stored,
                                                                                           std::string_view column);

// POST /auth/kubernetes/role/{name}: 204; creates the role or replaces all of its settings.
boost::asio::awaitable<http::Response> k8s_create_role(http::Request& request);
// GET /auth/kubernetes/role/{name}
boost::asio::awaitable<http::Response> k8s_get_role(http::Request& request);
// DELETE /auth/kubernetes/role/{name}: 204, also for a role that does not exist.
boost::asio::awaitable<http::Response> k8s_delete_role(http::Request& request);
// GET /auth/kubernetes/role: the role names in ascending order.
boost::asio::awaitable<http::Response> k8s_list_roles(http::Request& request);

}  // namespace sentrel::server::endpoints
