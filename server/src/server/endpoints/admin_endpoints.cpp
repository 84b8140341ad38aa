#include "server/endpoints/admin_endpoints.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "database/database.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/ended_sessions.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::server::endpoints {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::UserPass;

namespace {

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::admin_endpoints";

using sentrel_client::models::admin_realm_id;

std::string admin_not_found(std::string_view admin_id) { return fmt::format("Admin '{}' not found", admin_id); }

std::string access_denied(std::string_view admin_id) {
    return fmt::format("Access denied: admin '{}' does not belong exclusively to your administered realm(s)",
                       admin_id);
}

std::string cannot_modify(std::string_view admin_id) {
    return fmt::format("Cannot modify admin '{}': it belongs to a realm you don't administer", admin_id);
}

// The stored administrator; BadRequest when there is none.
Answer<Admin> stored_admin(database::Database& database, std::string_view admin_id) {
    CO_ASSIGN_OR_RETURN(auto admin, co_await database.get_admin(admin_id), database::to_auth_error);
    if (!admin) co_return std::unexpected(AuthError::BadRequest(admin_not_found(admin_id)));
    co_return std::move(*admin);
}

// The TOTP fields as the login sees them: an absent flag is off.
using TotpState = std::tuple<bool, const std::optional<std::string>&, const std::optional<std::string>&>;

TotpState totp_state(const Admin& admin) {
    return {admin.totp_enabled.value_or(false), admin.totp_secret, admin.totp_auth_url};
}

// TOTP seeds are written, never read back: an answer carries `totp_enabled` but neither the
// secret nor the URL that holds it.
Admin answered(Admin admin) {
    admin.totp_secret.reset();
    admin.totp_auth_url.reset();
    return admin;
}

std::vector<Admin> answered(std::vector<Admin> admins) {
    for (Admin& admin : admins) admin = answered(std::move(admin));
    return admins;
}

// Absent (or null) TOTP members of a written record keep what is stored, so that a record read
// (without its seed) and written back keeps its second factor.
void keep_stored_totp(const std::optional<Admin>& stored, Admin& written) {
    if (!stored) return;
    if (!written.totp_enabled) written.totp_enabled = stored->totp_enabled;
    if (!written.totp_secret) written.totp_secret = stored->totp_secret;
    if (!written.totp_auth_url) written.totp_auth_url = stored->totp_auth_url;
}

bool totp_state_changes(const std::optional<Admin>& stored, const Admin& written) {
    const Admin before = stored.value_or(Admin{});
    return totp_state(before) != totp_state(written);
}

// Writing a record is changing the TOTP state of its id when the TOTP fields differ from what
// is stored (nothing, for a new record), and giving it the administration login its `userpass`
// names. The store refuses an identity that another record holds.
Answer<void> require_writable(const Admin& caller, const std::optional<Admin>& stored, const Admin& written,
                              database::Database& database) {
    if (totp_state_changes(stored, written)) {
        CO_RETURN_IF_ERROR(co_await require_change_totp_settings(caller, written.id, database));
    }
    if (written.userpass) {
        CO_RETURN_IF_ERROR(co_await require_give_admin_login(caller, *written.userpass, database));
    }
    co_return std::expected<void, AuthError>{};
}

// After the administrator is gone: the password credentials its `userpass` names in the realms
// the caller manages, and its login to the administration realm unless another administrator
// still holds that identity. An administrator's `userpass` may name anyone's credentials, so the
// caller's authority bounds what the deletion takes along elsewhere. The sessions of each removed
// credential end with it.
Answer<void> delete_credentials_of(const http::Request& request, const Admin& caller, const std::string& username,
                                   database::Database& database, session::SessionStore& sessions) {
    CO_ASSIGN_OR_RETURN(const auto credentials, co_await database.list_all_userpass(), database::to_auth_error);
    CO_ASSIGN_OR_RETURN(const auto admins, co_await database.list_admins(), database::to_auth_error);
    const ClaimedRealms claimed = claimed_realms(admins);
    for (const UserPass& credential : credentials) {
        if (credential.username != username || credential.realm == admin_realm_id) continue;
        if (!realm_manageable_given_claims(caller, credential.realm, claimed)) continue;
        CO_RETURN_IF_ERROR(co_await database.delete_userpass(credential.realm, username), database::to_auth_error);
        CO_RETURN_IF_ERROR(co_await end_credential_sessions(sessions, request, credential.realm, username, false));
    }
    CO_ASSIGN_OR_RETURN(const auto holders,
                        co_await database.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, username),
                        database::to_auth_error);
    if (holders.empty()) {
        CO_RETURN_IF_ERROR(co_await database.delete_userpass(admin_realm_id, username), database::to_auth_error);
        CO_RETURN_IF_ERROR(co_await end_credential_sessions(sessions, request, admin_realm_id, username, false));
    }
    co_return std::expected<void, AuthError>{};
}

}  // namespace

Answer<http::Response> AdminEndpoints::list_admins(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    if (!caller.is_super_admin()) co_return std::unexpected(AuthError::Forbidden("Only super admins can list admins"));
    CO_ASSIGN_OR_RETURN(auto admins, co_await database.list_admins(), database::to_auth_error);
    co_return json_answer(200, answered(filter_manageable_admins(caller, std::move(admins))));
}

Answer<http::Response> AdminEndpoints::create_admin(http::Request& request, Admin admin) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(
        caller, admin.realms, database,
        "Realm admins can only create admins that belong exclusively to their administered realms, and super admins "
        "can only do so for realms that have no admin of their own yet"));
    CO_RETURN_IF_ERROR(co_await require_writable(caller, std::nullopt, admin, database));

    CO_RETURN_IF_ERROR(co_await database.create_admin(admin), database::to_auth_error);
    log_change(LOG_TARGET, "create_admin", fmt::format("create_admin: '{}' created admin '{}'", caller.id, admin.id));
    co_return json_answer(201, answered(std::move(admin)));
}

Answer<http::Response> AdminEndpoints::get_admin(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string admin_id = path_text(request, "admin_id");
    CO_ASSIGN_OR_RETURN(const Admin admin, co_await stored_admin(database, admin_id));
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(caller, admin.realms, database, access_denied(admin_id)));
    co_return json_answer(200, answered(admin));
}

Answer<http::Response> AdminEndpoints::update_admin(http::Request& request, Admin replacement) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string admin_id = path_text(request, "admin_id");
    CO_ASSIGN_OR_RETURN(const Admin stored, co_await stored_admin(database, admin_id));
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(caller, stored.realms, database, access_denied(admin_id)));
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(
        caller, replacement.realms, database, "Realm admins can only assign admins to realms they administer"));
    replacement.id = admin_id;
    keep_stored_totp(stored, replacement);
    CO_RETURN_IF_ERROR(co_await require_writable(caller, stored, replacement, database));

    log_change(LOG_TARGET, "update_admin", fmt::format("update_admin: '{}' is updating admin '{}'", caller.id, admin_id));
    CO_RETURN_IF_ERROR(co_await database.update_admin(replacement), database::to_auth_error);
    co_return json_answer(200, answered(std::move(replacement)));
}

Answer<http::Response> AdminEndpoints::delete_admin(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string admin_id = path_text(request, "admin_id");
    CO_ASSIGN_OR_RETURN(const auto stored, co_await database.get_admin(admin_id), database::to_auth_error);
    if (stored) {
        CO_RETURN_IF_ERROR(
            co_await require_manage_admin_realms(caller, stored->realms, database, access_denied(admin_id)));
    } else if (!caller.is_super_admin()) {
        co_return std::unexpected(AuthError::BadRequest(admin_not_found(admin_id)));
    }

    log_change(LOG_TARGET, "delete_admin", fmt::format("delete_admin: '{}' is deleting admin '{}'", caller.id, admin_id));
    CO_RETURN_IF_ERROR(co_await database.delete_admin(admin_id), database::to_auth_error);
    if (stored && stored->userpass) {
        CO_RETURN_IF_ERROR(co_await delete_credentials_of(request, caller, *stored->userpass, database, sessions));
    }
    co_return no_content();
}

namespace {

enum class Membership { Add, Remove };

// Adds the realm to the administrator's list, or removes every entry of it; a request that
// changes nothing writes nothing.
Answer<http::Response> change_membership(const http::Request& request, database::Database& database, Membership change) {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const bool adds = change == Membership::Add;
    const std::string admin_id = path_text(request, "admin_id");
    const std::string realm_id = path_text(request, "realm_id");
    // Built apart: GCC 12 mishandles the temporaries of a conditional inside a co_await.
    std::string refusal = adds ? fmt::format("Only administrators of realm '{}' can add admins to it", realm_id)
                               : fmt::format("Only administrators of realm '{}' can remove admins from it", realm_id);
    CO_RETURN_IF_ERROR(co_await require_manage_realm(caller, realm_id, database, std::move(refusal)));
    CO_ASSIGN_OR_RETURN(Admin admin, co_await stored_admin(database, admin_id));
    // An administrator of no realm may be given one by its realm's administrator; any other
    // change of such an administrator is for super administrators.
    if (!adds || !admin.realms.empty()) {
        CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(caller, admin.realms, database, cannot_modify(admin_id)));
    }

    std::string message;
    if (adds) {
        if (std::ranges::find(admin.realms, realm_id) != admin.realms.end()) co_return json_answer(200, answered(std::move(admin)));
        admin.realms.push_back(realm_id);
        message = fmt::format("add_admin_to_realm: '{}' added admin '{}' to realm '{}'", caller.id, admin_id, realm_id);
    } else {
        if (std::erase(admin.realms, realm_id) == 0) co_return json_answer(200, answered(std::move(admin)));
        message = fmt::format("remove_admin_from_realm: '{}' removed admin '{}' from realm '{}'", caller.id, admin_id,
                              realm_id);
    }
    CO_RETURN_IF_ERROR(co_await database.update_admin(admin), database::to_auth_error);
    log_change(LOG_TARGET, adds ? "add_admin_to_realm" : "remove_admin_from_realm", message);
    co_return json_answer(200, answered(std::move(admin)));
}

}  // namespace

Answer<http::Response> AdminEndpoints::add_admin_to_realm(http::Request& request) const {
    return change_membership(request, database, Membership::Add);
}

Answer<http::Response> AdminEndpoints::remove_admin_from_realm(http::Request& request) const {
    return change_membership(request, database, Membership::Remove);
}

}  // namespace sentrel::server::endpoints
