#pragma once
// The AppRole login, PUT or POST on "/auth/approle/login": a role id, and for roles that bind
// them a secret id, exchanged for an app token. Each login spends one use of the secret id.

#include <string_view>

#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AppTokenStore;
class MachineRoleStore;
}

namespace sentrel::server::endpoints {

struct AppRoleLogin {
    database::MachineRoleStore& machine_role_store;
    database::AppTokenStore& app_token_store;
    // The longest life of app tokens (app_token_max_ttl_secs; 0: none).
    std::uint64_t app_token_max_ttl_secs;

    // 200 {"auth": {...}} with the new token; 403 for every unknown or spent credential alike.
    Answer<http::Response> login(http::Request& request, std::string_view body) const;
};

}  // namespace sentrel::server::endpoints
