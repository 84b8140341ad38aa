/*
 * Decides which realms, administrators, logins and TOTP settings an authenticated administrator
 * may act on. The can_ functions answer yes, no or a store error, and most rest on one rule: a
 * realm belongs to the administrators who list it, and to super administrators only while nobody
 * does. The require_ functions turn a "no" into a Forbidden error with a text for the caller. The
 * filter_ functions reduce lists already loaded and make no store calls. Nothing is cached between
 * calls, so each answer reflects the store at the time of asking.
 */
#include "server/endpoints/admin_authority.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database/admin_store.hpp"
#include "database/userpass_store.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::server::endpoints {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::UserPass;

namespace {

using sentrel_client::models::admin_realm_id;

bool lists_realm(const Admin& admin, std::string_view realm_id) {
    return std::ranges::find(admin.realms, realm_id) != admin.realms.end();
}

// Keeps three outcomes apart: a store error passes through unchanged, "no" becomes Forbidden with
// `refusal`, and "yes" becomes an empty success. The test is a lazy awaitable that starts only at
// the co_await, so whatever it refers to must live until then.
boost::asio::awaitable<std::expected<void, AuthError>> refuse_unless(AuthorityTest test, std::string refusal) {
    CO_ASSIGN_OR_RETURN(const bool allowed, co_await std::move(test));
    if (!allowed) co_return std::unexpected(AuthError::Forbidden(std::move(refusal)));
    co_return std::expected<void, AuthError>{};
}

// A credential of the administration realm logs in as the administrator holding its name as
// `userpass`: it is the caller's to reach when the caller manages every such administrator, and
// nobody's but a super administrator's when no administrator holds it.
AuthorityTest can_manage_admin_login(const Admin& caller, std::string_view username, database::AdminStore& admin_store) {
    CO_ASSIGN_OR_RETURN(const auto holders,
                        co_await admin_store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, username),
                        database::to_auth_error);
    // Needed before the loop: with no holders the loop would not run and the answer would be yes.
    if (holders.empty()) co_return false;
    for (const Admin& holder : holders) {
        const auto manages = co_await can_manage_admin_realms(caller, holder.realms, admin_store);
        // Hands back an error or a "no" as it is, at the first holder that gives one. The error
        // test must come first, because the value can be read only when there is one.
        if (!manages || !*manages) co_return manages;
    }
    co_return true;
}

}  // namespace

// Relies on an earlier stage having put the Admin into the request's extensions; without it the
// result is a Session error. The record is copied, so the result does not depend on the request's
// lifetime.
std::expected<Admin, AuthError> admin_from_request(const http::Request& request) {
    const Admin* admin = request.extensions.get<Admin>();
    if (!admin) return std::unexpected(AuthError::Session("No authenticated admin found in request"));
    return *admin;
}

// A caller who lists the realm is accepted without a store read. For a super administrator who
// doesn't, the full list decides: if another administrator lists "a" and nobody lists "b", the
// answer is no for "a" and yes for "b".
AuthorityTest can_manage_realm(const Admin& caller, std::string_view realm_id, database::AdminStore& admin_store) {
    if (lists_realm(caller, realm_id)) co_return true;
    if (!caller.is_super_admin()) co_return false;
    CO_ASSIGN_OR_RETURN(const auto admins, co_await admin_store.list_admins(), database::to_auth_error);
    co_return std::ranges::none_of(admins, [&](const Admin& admin) { return lists_realm(admin, realm_id); });
}

AuthorityTest can_manage_admin_realms(const Admin& caller, const std::vector<std::string>& realms,
                                      database::AdminStore& admin_store) {
    // An empty list would pass the loop unchecked, so it is settled here: a record without realms
    // is for super administrators only.
    if (realms.empty()) co_return caller.is_super_admin();
    // Every realm has to pass, and the first error or "no" ends the loop. With realms {"a", "b"},
    // managing only "a" is not enough.
    for (const std::string& realm_id : realms) {
        const auto manages = co_await can_manage_realm(caller, realm_id, admin_store);
        if (!manages || !*manages) co_return manages;
    }
    co_return true;
}

// Works on the username across all realms: one matching credential outside the caller's reach is
// enough to refuse. Super administrators, and callers whose own id is the username, are accepted
// before the store is read.
AuthorityTest can_change_totp_settings(const Admin& caller, std::string_view username, database::AdminStore& admin_store,
                                       database::UserPassStore& userpass_store) {
    if (caller.is_super_admin() || caller.id == username) co_return true;
    CO_ASSIGN_OR_RETURN(const auto credentials, co_await userpass_store.list_all_userpass(), database::to_auth_error);
    for (const UserPass& credential : credentials) {
        if (credential.username != username) continue;
        std::expected<bool, AuthError> manages;
        // No ordinary realm test fits here, since a login in the administration realm reaches
        // whatever its administrators manage. The question therefore moves to the holders of that
        // login.
        if (credential.realm == admin_realm_id) {
            manages = co_await can_manage_admin_login(caller, username, admin_store);
        } else {
            manages = co_await can_manage_realm(caller, credential.realm, admin_store);
        }
        if (!manages || !*manages) co_return manages;
    }
    co_return true;
}

// Concerns a login name about to be put on an administrator record. If the administration realm
// already has that credential but no administrator holds it, only a super administrator may attach
// it, because doing so would turn the credential into a working administrator login.
AuthorityTest can_give_admin_login(const Admin& caller, std::string_view username, database::AdminStore& admin_store,
                                   database::UserPassStore& userpass_store) {
    if (caller.is_super_admin()) co_return true;
    CO_ASSIGN_OR_RETURN(const auto credential, co_await userpass_store.get_userpass(admin_realm_id, username),
                        database::to_auth_error);
    if (!credential) co_return true;
    CO_ASSIGN_OR_RETURN(const auto holders,
                        co_await admin_store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, username),
                        database::to_auth_error);
    co_return !holders.empty();
}

// Gathers the realms listed by at least one administrator. The result is only asked whether it
// contains a realm, so the same realm listed twice makes no difference.
ClaimedRealms claimed_realms(const std::vector<Admin>& admins) {
    ClaimedRealms claimed;
    for (const Admin& admin : admins) claimed.insert(admin.realms.begin(), admin.realms.end());
    return claimed;
}

// The same decision as can_manage_realm, with a prepared set in place of the store read, so the
// two must be changed together. `claimed` has to come from the complete administrator list, or a
// realm that has an owner would look free.
bool realm_manageable_given_claims(const Admin& caller, std::string_view realm_id, const ClaimedRealms& claimed) {
    if (lists_realm(caller, realm_id)) return true;
    if (!caller.is_super_admin()) return false;
    return !claimed.contains(realm_id);
}

std::vector<Admin> filter_manageable_admins(const Admin& caller, std::vector<Admin> admins) {
    // Collected before anything is erased, since removing an administrator must not make its
    // realms look unclaimed.
    const ClaimedRealms claimed = claimed_realms(admins);
    std::erase_if(admins, [&](const Admin& admin) {
        // all_of is true for an empty list, so without this line every administrator without
        // realms would stay visible to every caller.
        if (admin.realms.empty()) return !caller.is_super_admin();
        // One realm out of reach removes the whole record. For a super administrator listing no
        // realms, a record with {"a"} is removed, because that record itself claims "a".
        return !std::ranges::all_of(admin.realms, [&](const std::string& realm_id) {
            return realm_manageable_given_claims(caller, realm_id, claimed);
        });
    });
    return admins;
}

// Uses the administrator's own can_administer_realm test, not the claim rule above, so no
// administrator list is needed.
std::vector<Realm> filter_administered_realms(const Admin& caller, std::vector<Realm> realms) {
    std::erase_if(realms, [&](const Realm& realm) { return !caller.can_administer_realm(realm.id); });
    return realms;
}

boost::asio::awaitable<std::expected<void, AuthError>> require_manage_realm(const Admin& caller,
                                                                            std::string_view realm_id,
                                                                            database::AdminStore& admin_store,
                                                                            std::string refusal) {
    // The test is built here and awaited inside the helper. This coroutine stays suspended
    // meanwhile, so its parameters remain valid for the test.
    co_return co_await refuse_unless(can_manage_realm(caller, realm_id, admin_store), std::move(refusal));
}

boost::asio::awaitable<std::expected<void, AuthError>> require_manage_admin_realms(
    const Admin& caller, const std::vector<std::string>& realms, database::AdminStore& admin_store, std::string refusal) {
    co_return co_await refuse_unless(can_manage_admin_realms(caller, realms, admin_store), std::move(refusal));
}

boost::asio::awaitable<std::expected<void, AuthError>> require_give_admin_login(const Admin& caller,
                                                                                std::string_view username,
                                                                                database::AdminStore& admin_store,
                                                                                database::UserPassStore& userpass_store) {
    co_return co_await refuse_unless(
        can_give_admin_login(caller, username, admin_store, userpass_store),
        fmt::format("Only administrators of realm '{}' can give the login '{}' to an administrator", admin_realm_id,
                    username));
}

boost::asio::awaitable<std::expected<void, AuthError>> require_change_totp_settings(const Admin& caller,
                                                                                    std::string_view username,
                                                                                    database::AdminStore& admin_store,
                                                                                    database::UserPassStore& userpass_store) {
    co_return co_await refuse_unless(
        can_change_totp_settings(caller, username, admin_store, userpass_store),
        fmt::format("Cannot change the TOTP settings of '{}': it has credentials in a realm you don't administer",
                    username));
}

}  // namespace sentrel::server::endpoints
