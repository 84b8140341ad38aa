#pragma once
// What the AppRole and Kubernetes role administration shares: who may manage machine roles,
// the listing query and the listing answer, and the texts of their log lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/machine_role_store.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::server::endpoints {

using sentrel_client::error::AuthError;

// Only super administrators manage machine roles: an app token may carry any policy.
std::expected<void, AuthError> require_machine_role_admin(const http::Request& request);

using RoleNameListing = database::DbTask<std::vector<std::string>> (database::MachineRoleStore::*)();

// The answer of a role listing, 200 {"data": {"keys": [...]}}. Its query holds at most one
// "list" member, whose value changes nothing; a repeated member is refused with 400 like any
// unreadable query.
boost::asio::awaitable<http::Response> list_role_names(const http::Request& request,
                                                       database::MachineRoleStore& machine_role_store,
                                                       RoleNameListing listing);

AuthError role_not_found(std::string_view name);

// ["a", "b"]: each text debug-quoted, for log lines.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace sentrel::server::endpoints
