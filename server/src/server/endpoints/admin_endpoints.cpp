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
Answer<Admin> stored_admin(database::AdminStore& admin_store, std::string_view admin_id) {
    CO_ASSIGN_OR_RETURN(auto admin, co_await admin_store.get_admin(admin_id), database::to_auth_error);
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
                              database::AdminStore& admin_store, database::UserPassStore& userpass_store) {
    if (totp_state_changes(stored, written)) {
        CO_RETURN_IF_ERROR(co_await require_change_totp_settings(caller, written.id, admin_store, userpass_store));
    }
    if (written.userpass) {
        CO_RETURN_IF_ERROR(co_await require_give_admin_login(caller, *written.userpass, admin_store, userpass_store));
    }
    co_return std::expected<void, AuthError>{};
}

// After the administrator is gone: the password credentials its `userpass` names in the realms
// the caller manages, and its login to the administration realm unless another administrator
// still holds that identity. An administrator's `userpass` may name anyone's credentials, so the
// caller's authority bounds what the deletion takes along elsewhere. `removed` gets the realms
// whose credential went.
Answer<void> delete_credentials_checked(const Admin& caller, const std::string& username,
                                        std::vector<std::string>& removed, database::AdminStore& admin_store,
                                        database::UserPassStore& userpass_store) {
    CO_ASSIGN_OR_RETURN(const auto credentials, co_await userpass_store.list_all_userpass(), database::to_auth_error);
    CO_ASSIGN_OR_RETURN(const auto admins, co_await admin_store.list_admins(), database::to_auth_error);
    const ClaimedRealms claimed = claimed_realms(admins);
    for (const UserPass& credential : credentials) {
        if (credential.username != username || credential.realm == admin_realm_id) continue;
        if (!realm_manageable_given_claims(caller, credential.realm, claimed)) continue;
        CO_RETURN_IF_ERROR(co_await userpass_store.delete_userpass(credential.realm, username), database::to_auth_error);
        removed.push_back(credential.realm);
    }
    CO_ASSIGN_OR_RETURN(const auto holders,
                        co_await admin_store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, username),
                        database::to_auth_error);
    if (holders.empty()) {
        CO_RETURN_IF_ERROR(co_await userpass_store.delete_userpass(admin_realm_id, username), database::to_auth_error);
        removed.emplace_back(admin_realm_id);
    }
    co_return std::expected<void, AuthError>{};
}

// The credentials go in one administrator write, and their sessions end once it has committed,
// outside it: the session store may share the credential store's database.
Answer<void> delete_credentials_of(const http::Request& request, const Admin& caller, const std::string& username,
                                   database::AdminStore& admin_store, session::SessionStore& sessions) {
    std::vector<std::string> removed;
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins([&](database::Database& store) {
        return delete_credentials_checked(caller, username, removed, store, store);
    }));
    for (const std::string& realm_id : removed) {
        CO_RETURN_IF_ERROR(co_await end_credential_sessions(sessions, request, realm_id, username, false));
    }
    co_return std::expected<void, AuthError>{};
}

}  // namespace

Answer<http::Response> AdminEndpoints::list_admins(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    if (!caller.is_super_admin()) co_return std::unexpected(AuthError::Forbidden("Only super admins can list admins"));
    CO_ASSIGN_OR_RETURN(auto admins, co_await admin_store.list_admins(), database::to_auth_error);
    co_return json_answer(200, answered(filter_manageable_admins(caller, std::move(admins))));
}

namespace {

// Each write below checks the caller's authority on what it reads inside the administrator
// write that changes the record, so that a concurrent change cannot slip between the check and
// the write, nor be overwritten by a record read before it.

Answer<void> create_checked(const Admin& caller, const Admin& admin, database::AdminStore& admin_store,
                            database::UserPassStore& userpass_store) {
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(
        caller, admin.realms, admin_store,
        "Realm admins can only create admins that belong exclusively to their administered realms, and super admins "
        "can only do so for realms that have no admin of their own yet"));
    CO_RETURN_IF_ERROR(co_await require_writable(caller, std::nullopt, admin, admin_store, userpass_store));
    CO_RETURN_IF_ERROR(co_await admin_store.create_admin(admin), database::to_auth_error);
    co_return std::expected<void, AuthError>{};
}

// `replacement` gets the path's id and the stored TOTP fields it leaves out.
Answer<void> replace_checked(const Admin& caller, const std::string& admin_id, Admin& replacement,
                             database::AdminStore& admin_store, database::UserPassStore& userpass_store) {
    CO_ASSIGN_OR_RETURN(const Admin stored, co_await stored_admin(admin_store, admin_id));
    CO_RETURN_IF_ERROR(
        co_await require_manage_admin_realms(caller, stored.realms, admin_store, access_denied(admin_id)));
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(
        caller, replacement.realms, admin_store, "Realm admins can only assign admins to realms they administer"));
    replacement.id = admin_id;
    keep_stored_totp(stored, replacement);
    CO_RETURN_IF_ERROR(co_await require_writable(caller, stored, replacement, admin_store, userpass_store));

    log_change(LOG_TARGET, "update_admin", fmt::format("update_admin: '{}' is updating admin '{}'", caller.id, admin_id));
    CO_RETURN_IF_ERROR(co_await admin_store.update_admin(replacement), database::to_auth_error);
    co_return std::expected<void, AuthError>{};
}

// `stored` gets the deleted record, when there was one.
Answer<void> delete_checked(const Admin& caller, const std::string& admin_id, std::optional<Admin>& stored,
                            database::AdminStore& store) {
    CO_ASSIGN_OR_RETURN(stored, co_await store.get_admin(admin_id), database::to_auth_error);
    if (stored) {
        CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(caller, stored->realms, store, access_denied(admin_id)));
    } else if (!caller.is_super_admin()) {
        co_return std::unexpected(AuthError::BadRequest(admin_not_found(admin_id)));
    }

    log_change(LOG_TARGET, "delete_admin", fmt::format("delete_admin: '{}' is deleting admin '{}'", caller.id, admin_id));
    CO_RETURN_IF_ERROR(co_await store.delete_admin(admin_id), database::to_auth_error);
    co_return std::expected<void, AuthError>{};
}

}  // namespace

Answer<http::Response> AdminEndpoints::create_admin(http::Request& request, Admin admin) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins(
        [&](database::Database& store) { return create_checked(caller, admin, store, store); }));
    log_change(LOG_TARGET, "create_admin", fmt::format("create_admin: '{}' created admin '{}'", caller.id, admin.id));
    co_return json_answer(201, answered(std::move(admin)));
}

Answer<http::Response> AdminEndpoints::get_admin(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string admin_id = path_text(request, "admin_id");
    CO_ASSIGN_OR_RETURN(const Admin admin, co_await stored_admin(admin_store, admin_id));
    CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(caller, admin.realms, admin_store, access_denied(admin_id)));
    co_return json_answer(200, answered(admin));
}

Answer<http::Response> AdminEndpoints::update_admin(http::Request& request, Admin replacement) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string admin_id = path_text(request, "admin_id");
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins(
        [&](database::Database& store) { return replace_checked(caller, admin_id, replacement, store, store); }));
    co_return json_answer(200, answered(std::move(replacement)));
}

Answer<http::Response> AdminEndpoints::delete_admin(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string admin_id = path_text(request, "admin_id");
    std::optional<Admin> stored;
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins(
        [&](database::Database& store) { return delete_checked(caller, admin_id, stored, store); }));
    if (stored && stored->userpass) {
        CO_RETURN_IF_ERROR(co_await delete_credentials_of(request, caller, *stored->userpass, admin_store, sessions));
    }
    co_return no_content();
}

namespace {

// A realm added to an administrator's list, or every entry of it removed; a request that
// changes nothing writes nothing.
struct MembershipChange {
    const Admin& caller;
    std::string admin_id;
    std::string realm_id;
    bool adds;
    // The record as it stands once the change is done, and whether the change wrote it.
    Admin admin{};
    bool written = false;
};

Answer<void> change_membership_checked(MembershipChange& change, database::AdminStore& store) {
    // Built apart: GCC 12 mishandles the temporaries of a conditional inside a co_await.
    std::string refusal =
        change.adds ? fmt::format("Only administrators of realm '{}' can add admins to it", change.realm_id)
                    : fmt::format("Only administrators of realm '{}' can remove admins from it", change.realm_id);
    CO_RETURN_IF_ERROR(co_await require_manage_realm(change.caller, change.realm_id, store, std::move(refusal)));
    CO_ASSIGN_OR_RETURN(change.admin, co_await stored_admin(store, change.admin_id));
    std::vector<std::string>& realms = change.admin.realms;
    // An administrator of no realm may be given one by its realm's administrator; any other
    // change of such an administrator is for super administrators.
    if (!change.adds || !realms.empty()) {
        CO_RETURN_IF_ERROR(
            co_await require_manage_admin_realms(change.caller, realms, store, cannot_modify(change.admin_id)));
    }
    if (change.adds) {
        if (std::ranges::find(realms, change.realm_id) != realms.end()) co_return std::expected<void, AuthError>{};
        realms.push_back(change.realm_id);
    } else if (std::erase(realms, change.realm_id) == 0) {
        co_return std::expected<void, AuthError>{};
    }
    CO_RETURN_IF_ERROR(co_await store.update_admin(change.admin), database::to_auth_error);
    change.written = true;
    co_return std::expected<void, AuthError>{};
}

Answer<http::Response> change_membership(const http::Request& request, database::AdminStore& admin_store, bool adds) {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    MembershipChange change{.caller = caller,
                            .admin_id = path_text(request, "admin_id"),
                            .realm_id = path_text(request, "realm_id"),
                            .adds = adds};
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins(
        [&](database::Database& store) { return change_membership_checked(change, store); }));
    if (change.written) {
        std::string message =
            adds ? fmt::format("add_admin_to_realm: '{}' added admin '{}' to realm '{}'", caller.id, change.admin_id,
                               change.realm_id)
                 : fmt::format("remove_admin_from_realm: '{}' removed admin '{}' from realm '{}'", caller.id,
                               change.admin_id, change.realm_id);
        log_change(LOG_TARGET, adds ? "add_admin_to_realm" : "remove_admin_from_realm", message);
    }
    co_return json_answer(200, answered(std::move(change.admin)));
}

}  // namespace

Answer<http::Response> AdminEndpoints::add_admin_to_realm(http::Request& request) const {
    return change_membership(request, admin_store, true);
}

Answer<http::Response> AdminEndpoints::remove_admin_from_realm(http::Request& request) const {
    return change_membership(request, admin_store, false);
}

}  // namespace sentrel::server::endpoints
