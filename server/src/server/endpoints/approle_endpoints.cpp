/*
 * Handles the administration of AppRole roles and their secret ids on top of the machine role
 * store. The handlers check for a machine role administrator before they touch the store, and turn
 * store errors into answers through from_store. A secret id is made here as plain text but stored
 * as a digest, which the login later computes again from what the client presents. Changes are
 * logged after the store has accepted them, so a failed write leaves no line claiming success.
 */
#include "server/endpoints/approle_endpoints.hpp"

#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "database/machine_role_store.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/machine_roles.hpp"
#include "session/session_time.hpp"

namespace sentrel::server::endpoints {
namespace {

using namespace sentrel_client::dto;

// The AppRole login logs under this same target, so one filter catches both administration and
// logins.
constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::approle";

std::expected<std::string, AuthError> new_uuid() {
    auto uuid = crypto::uuid_v4();
    if (!uuid) return std::unexpected(AuthError::Unexpected(fmt::format("failed to generate a UUID: {}", uuid.error())));
    return std::move(*uuid);
}

// Turns a missing role into the not-found error, so callers can use the result without a check.
// The name is taken by value because callers pass a temporary, and the coroutine still needs it
// for the error text after the store has answered.
Answer<database::AppRole> existing_role(database::MachineRoleStore& machine_role_store, std::string name) {
    CO_ASSIGN_OR_RETURN(auto role, from_store(co_await machine_role_store.get_approle_by_name(name)));
    if (!role) co_return std::unexpected(role_not_found(name));
    co_return std::move(*role);
}

// The stored role's id, or a new one for a new role.
Answer<std::string> role_id_for(database::MachineRoleStore& machine_role_store, std::string name) {
    // Saving a role writes the whole record, role id included. Reading the old id first keeps
    // clients that already hold it working when an administrator only changes a ttl or the
    // policies.
    CO_ASSIGN_OR_RETURN(auto role, from_store(co_await machine_role_store.get_approle_by_name(name)));
    if (role) co_return std::move(role->role_id);
    // The result is passed on whole, so a failure to generate the id reaches create_role as an
    // error and nothing is stored.
    co_return new_uuid();
}

}  // namespace

Answer<http::Response> AppRoleEndpoints::create_role(http::Request& request, AppRoleRoleRequest body) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    // Zero is a valid setting here and means no expiry, so only values below it are refused. This
    // runs before the store is read or written.
    if (body.secret_id_ttl < 0 || body.token_ttl < 0) {
        co_return std::unexpected(AuthError::BadRequest("secret_id_ttl and token_ttl must be >= 0 (0 = non-expiring)"));
    }
    const std::string name = path_text(request, "name");
    CO_ASSIGN_OR_RETURN(auto role_id, co_await role_id_for(machine_role_store, name));

    // The policies are moved out of the body here, so the log line below has to read them from
    // `role`.
    const database::AppRole role{.name = name,
                       .role_id = std::move(role_id),
                       .secret_id_ttl_secs = body.secret_id_ttl,
                       .token_ttl_secs = body.token_ttl,
                       .bind_secret_id = body.bind_secret_id,
                       .token_policies = std::move(body.token_policies)};
    CO_RETURN_IF_ERROR(from_store(co_await machine_role_store.create_approle(role)));
    log_change(LOG_TARGET, "approle_create_role",
               fmt::format("AppRole role '{}' created/updated (bind_secret_id={}, ttl={}s, policies={})", name,
                           role.bind_secret_id, role.token_ttl_secs, quoted_list(role.token_policies)));
    co_return no_content();
}

Answer<http::Response> AppRoleEndpoints::get_role(http::Request& request) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    // The role is this handler's own copy, so its strings can be moved into the answer.
    CO_ASSIGN_OR_RETURN(auto role, co_await existing_role(machine_role_store, path_text(request, "name")));
    AppRoleRoleConfigData data{.role_id = std::move(role.role_id),
                               .token_ttl = role.token_ttl_secs,
                               .secret_id_ttl = role.secret_id_ttl_secs,
                               .bind_secret_id = role.bind_secret_id,
                               .token_policies = std::move(role.token_policies)};
    co_return json_answer(200, AppRoleRoleConfigResponse{std::move(data)});
}

Answer<http::Response> AppRoleEndpoints::get_role_id(http::Request& request) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    CO_ASSIGN_OR_RETURN(auto role, co_await existing_role(machine_role_store, path_text(request, "name")));
    co_return json_answer(200, AppRoleRoleIdResponse{{std::move(role.role_id)}});
}

namespace {

// The secret id's own ttl when positive, else the role's when positive, else it never expires.
std::int64_t secret_id_expiry(const AppRoleSecretIdRequest& body, const database::AppRole& role) {
    // With a role ttl of 3600, a request for 600 gives now + 600, and a request for 0 or -5 gives
    // now + 3600. If the role's ttl is 0 as well, the stored expiry is 0.
    const std::int64_t lifetime = body.ttl > 0 ? body.ttl : role.secret_id_ttl_secs;
    return lifetime > 0 ? session::saturating_add(session::unix_now(), lifetime) : 0;
}

}  // namespace

Answer<http::Response> AppRoleEndpoints::generate_secret_id(http::Request& request, AppRoleSecretIdRequest body) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    // Loading the role first refuses a secret id for a role that does not exist, and supplies the
    // default ttl.
    CO_ASSIGN_OR_RETURN(const auto role, co_await existing_role(machine_role_store, path_text(request, "name")));
    CO_ASSIGN_OR_RETURN(auto secret_id, new_uuid());
    // The accessor is a second, independent UUID. It names the secret id when it is to be
    // destroyed or appears in a log, without revealing the secret id itself.
    CO_ASSIGN_OR_RETURN(auto accessor, new_uuid());

    const crypto::Sha256Digest digest = crypto::sha256(secret_id);
    // The accessor is copied, not moved, since the answer needs it too. A positive num_uses is
    // kept as sent, say 5; 0 and all negative values are stored as -1.
    const database::AppSecretId record{.accessor = accessor,
                             .secret_id_hash = {digest.begin(), digest.end()},
                             .role_name = role.name,
                             .expiry = secret_id_expiry(body, role),
                             .num_uses_remaining = body.num_uses > 0 ? body.num_uses : -1};
    CO_RETURN_IF_ERROR(from_store(co_await machine_role_store.create_secret_id(record)));
    co_return json_answer(200, AppRoleSecretIdResponse{{std::move(secret_id), std::move(accessor)}});
}

Answer<http::Response> AppRoleEndpoints::destroy_secret_id(http::Request& request, AppRoleDestroySecretIdRequest body) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    const std::string name = path_text(request, "name");
    // The store gets the role name along with the accessor, both as the client sent them; the role
    // itself is not looked up first.
    CO_RETURN_IF_ERROR(from_store(co_await machine_role_store.destroy_secret_id(name, body.secret_id_accessor)));
    log_change(LOG_TARGET, "approle_destroy_secret_id",
               fmt::format("AppRole secret_id destroyed: role='{}' accessor={}", name, body.secret_id_accessor));
    co_return no_content();
}

Answer<http::Response> AppRoleEndpoints::delete_role(http::Request& request) const {
    CO_RETURN_IF_ERROR(require_machine_role_admin(request));
    const std::string name = path_text(request, "name");
    CO_RETURN_IF_ERROR(from_store(co_await machine_role_store.delete_approle(name)));
    log_change(LOG_TARGET, "approle_delete_role", fmt::format("AppRole role '{}' deleted", name));
    co_return no_content();
}

boost::asio::awaitable<http::Response> AppRoleEndpoints::list_roles(http::Request& request) const {
    // Not a coroutine: it returns the shared helper's awaitable directly, and the member pointer
    // tells the helper which list of names to read.
    return list_role_names(request, machine_role_store, &database::MachineRoleStore::list_approle_names);
}

}  // namespace sentrel::server::endpoints
