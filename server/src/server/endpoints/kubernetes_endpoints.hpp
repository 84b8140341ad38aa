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
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::base {
class IpNetworks;
}
namespace sentrel::database {
class MachineRoleStore;
}

namespace sentrel::server::endpoints {

// A stored role list (names, namespaces, audiences): a JSON array of texts. Anything else is
// Generic "role has corrupt {column} data".
std::expected<std::vector<std::string>, sentrel_client::error::AuthError> stored_role_list(std::string_view stored,
                                                                                           std::string_view column);

struct KubernetesEndpoints {
    database::MachineRoleStore& machine_role_store;
    // What a role's key-set URL may name beyond public addresses (key_set_allowed_networks).
    const base::IpNetworks& key_set_networks;

    // POST /auth/kubernetes/role/{name}: 204; creates the role or replaces all of its settings.
    Answer<http::Response> create_role(http::Request& request, sentrel_client::dto::K8sRoleRequest body) const;
    // GET /auth/kubernetes/role/{name}
    Answer<http::Response> get_role(http::Request& request) const;
    // DELETE /auth/kubernetes/role/{name}: 204, also for a role that does not exist.
    Answer<http::Response> delete_role(http::Request& request) const;
    // GET /auth/kubernetes/role: the role names in ascending order.
    boost::asio::awaitable<http::Response> list_roles(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints
