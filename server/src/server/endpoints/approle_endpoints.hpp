#pragma once
// AppRole administration, the routes of "/auth/approle": roles with their role ids and secret
// ids. Roles belong to no realm; only super administrators manage them.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class MachineRoleStore;
}

namespace sentrel::server::endpoints {

struct AppRoleEndpoints {
    database::MachineRoleStore& machine_role_store;

    // POST /auth/approle/role/{name}: 204; creates the role or replaces its settings, keeping its
    // role id and secret ids.
    Answer<http::Response> create_role(http::Request& request, sentrel_client::dto::AppRoleRoleRequest body) const;
    // GET /auth/approle/role/{name}
    Answer<http::Response> get_role(http::Request& request) const;
    // GET /auth/approle/role/{name}/role-id
    Answer<http::Response> get_role_id(http::Request& request) const;
    // POST /auth/approle/role/{name}/secret-id: the only answer that ever shows the secret id.
    Answer<http::Response> generate_secret_id(http::Request& request,
                                              sentrel_client::dto::AppRoleSecretIdRequest body) const;
    // POST /auth/approle/role/{name}/secret-id/destroy: 204, whether or not the accessor existed.
    Answer<http::Response> destroy_secret_id(http::Request& request,
                                             sentrel_client::dto::AppRoleDestroySecretIdRequest body) const;
    // DELETE /auth/approle/role/{name}: 204; its secret ids go with it.
    Answer<http::Response> delete_role(http::Request& request) const;
    // GET /auth/approle/role: the role names in ascending order.
    boost::asio::awaitable<http::Response> list_roles(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints
