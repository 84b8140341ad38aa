/*
 * Stores, shows, deletes and lists Kubernetes roles for super administrators. A request body is
 * checked and turned into a database row by role_from_request, with its lists written as JSON
 * text; role_config reads such a row back through stored_role_list, which the login uses too. The
 * create, get and delete handlers check the caller first, then await the store, and a change is
 * logged only after the store has accepted it.
 */
#include "server/endpoints/kubernetes_endpoints.hpp"

#include <fmt/format.h>

#include "database/machine_role_store.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/key_set_urls.hpp"
#include "server/endpoints/machine_roles.hpp"

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::dto::K8sRoleConfigData;
using sentrel_client::dto::K8sRoleConfigResponse;
using sentrel_client::dto::K8sRoleRequest;

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::kubernetes";

// An empty list of bound names or namespaces admits every one.
std::string bound_list_text(std::vector<std::string> entries) {
    // An empty list is stored as ["*"], the wildcard that require_bound matches at login, and
    // get_role shows it in that form.
    if (entries.empty()) entries.emplace_back("*");
    return sentrel_client::codec::write_json(entries);
}

// The URL is checked before it is moved into the row, and a failed check leaves nothing stored.
// bound_audiences does not go through bound_list_text: an empty list stays empty, which turns the
// audience check off at login instead of becoming a wildcard entry.
std::expected<database::K8sRole, AuthError> role_from_request(std::string name, K8sRoleRequest body,
                                                             const base::IpNetworks& allowed) {
    RETURN_IF_ERROR(check_jwks_url(body.jwks_url, allowed));
    if (body.token_ttl < 0) return std::unexpected(AuthError::BadRequest("token_ttl must be >= 0 (0 = non-expiring)"));
    return database::K8sRole{.name = std::move(name),
                   .jwks_url = std::move(body.jwks_url),
                   .bound_sa_names = bound_list_text(std::move(body.bound_service_account_names)),
                   .bound_sa_namespaces = bound_list_text(std::move(body.bound_service_account_namespaces)),
                   .token_ttl_secs = body.token_ttl,
                   .expected_issuer = std::move(body.expected_issuer),
                   .bound_audiences = sentrel_client::codec::write_json(body.bound_audiences)};
}

std::expected<K8sRoleConfigData, AuthError> role_config(database::K8sRole role) {
    // The three lists are parsed before anything is moved out of the role; one corrupt column
    // fails the whole answer.
    ASSIGN_OR_RETURN(auto names, stored_role_list(role.bound_sa_names, "bound_sa_names"));
    ASSIGN_OR_RETURN(auto namespaces, stored_role_list(role.bound_sa_namespaces, "bound_sa_namespaces"));
    ASSIGN_OR_RETURN(auto audiences, stored_role_list(role.bound_audiences, "bound_audiences"));
    return K8sRoleConfigData{.jwks_url = std::move(role.jwks_url),
                             .bound_service_account_names = std::move(names),
                             .bound_service_account_namespaces = std::move(namespaces),
                             .token_ttl = role.token_ttl_secs,
                             .expected_issuer = std::move(role.expected_issuer),
                             .bound_audiences = std::move(audiences)};
}

}  // namespace

std::expected<std::vector<std::string>, AuthError> stored_role_list(std::string_view stored, std::string_view column) {
    auto list = sentrel_client::codec::read_json<std::vector<std::string>>(stored);
    // The error names the column but leaves out the stored text and the parser's message.
    if (!list) return std::unexpected(AuthError::Generic(fmt::format("role has corrupt {} data", column)));
    return std::move(*list);
}

Answer<http::Response> KubernetesEndpoints::create_role(http::Request& request, K8sRoleRequest body) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    CO_ASSIGN_OR_RETURN(const database::K8sRole role, role_from_request(path_text(request, "name"), std::move(body),
                                                                           key_set_networks));
    CO_RETURN_IF_ERROR(from_store(co_await machine_role_store.create_k8s_role(role)));
    log_change(LOG_TARGET, "k8s_create_role",
               fmt::format("Kubernetes role '{}' created/updated (ttl={}s)", role.name, role.token_ttl_secs));
    co_return no_content();
}

Answer<http::Response> KubernetesEndpoints::get_role(http::Request& request) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    const std::string name = path_text(request, "name");
    CO_ASSIGN_OR_RETURN(auto role, from_store(co_await machine_role_store.get_k8s_role(name)));
    // A missing role is an error here, while delete_role answers 204 for it.
    if (!role) co_return std::unexpected(role_not_found(name));
    CO_ASSIGN_OR_RETURN(auto config, role_config(std::move(*role)));
    co_return json_answer(200, K8sRoleConfigResponse{std::move(config)});
}

Answer<http::Response> KubernetesEndpoints::delete_role(http::Request& request) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    const std::string name = path_text(request, "name");
    CO_RETURN_IF_ERROR(from_store(co_await machine_role_store.delete_k8s_role(name)));
    log_change(LOG_TARGET, "k8s_delete_role", fmt::format("Kubernetes role '{}' deleted", name));
    co_return no_content();
}

// Not a coroutine itself: it hands on the awaitable of list_role_names, which does the admin check
// and calls the store method passed here.
boost::asio::awaitable<http::Response> KubernetesEndpoints::list_roles(http::Request& request) const {
    return list_role_names(request, machine_role_store, &database::MachineRoleStore::list_k8s_role_names);
}

}  // namespace sentrel::server::endpoints
