/*
 * Serves the realm routes: each handler takes the calling administrator from the request, checks
 * its authority, and then works on the realm store. Creating and updating also check the realm's
 * lifetimes and key-set URLs before anything is stored. Updating is the involved path:
 * update_realm_checked runs inside one administrator write and reports through RemovedWaysIn which
 * logins the realm stopped offering, and the handler ends the matching sessions after that write.
 * Deleting a realm likewise ends its sessions once the store has removed it.
 */
#include "server/endpoints/super_admins_endpoints.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "database/database.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/ended_sessions.hpp"
#include "server/endpoints/handler_support.hpp"
#include "server/endpoints/key_set_urls.hpp"
#include "server/endpoints/realm_lifetimes.hpp"

namespace sentrel::server::endpoints {
namespace {

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::super_admins_endpoints";

using sentrel_client::models::AuthScheme;
using sentrel_client::params::IdpParams;
using sentrel_client::params::RealmAuthParams;

// The ways in that a realm's new parameters no longer offer: their sessions end with them.
struct RemovedWaysIn {
    bool passwords = false;
    bool a_provider = false;  // one whose issuer and key set no provider of the new parameters names
};

// Compares providers by issuer and key set together, so order and additions do not matter. With
// (i1, k1) and (i2, k2) before and (i2, k3) and (i1, k1) after, a_provider is true, because i2 now
// has another key set. Missing jwt_params count as no providers: dropping them removes every
// provider there was, and a realm that had none loses none.
RemovedWaysIn removed_ways_in(const RealmAuthParams& before, const RealmAuthParams& after) {
    // The spans point into the parameters without copying them, so before and after must outlive
    // the comparison.
    const auto providers = [](const RealmAuthParams& params) {
        return params.jwt_params ? std::span<const IdpParams>(params.jwt_params->idp_params) : std::span<const IdpParams>();
    };
    const bool a_provider = std::ranges::any_of(providers(before), [&](const IdpParams& old) {
        return std::ranges::none_of(providers(after), [&](const IdpParams& kept) {
            return kept.jwt_issuer_uri == old.jwt_issuer_uri && kept.jwks_uri == old.jwks_uri;
        });
    });
    return {.passwords = before.username_password_params && !after.username_password_params,
            .a_provider = a_provider};
}

// Without password logins in realm "_", a super administrator logs in only with another identity.
Answer<void> require_super_admin_without_passwords(database::AdminStore& admin_store) {
    CO_ASSIGN_OR_RETURN(const auto admins, co_await admin_store.list_admins(), database::to_auth_error);
    // One such administrator is enough. A super administrator with only a password does not count,
    // since that login is about to go, and an empty list is refused as well.
    const bool remains = std::ranges::any_of(admins, [](const Admin& admin) {
        return admin.is_super_admin() &&
               (admin.jwt || admin.fido2 || admin.digital_credentials || admin.client_certificate);
    });
    if (!remains) co_return std::unexpected(AuthError::Conflict("the last super administrator cannot be removed"));
    co_return std::expected<void, AuthError>{};
}

// In one administrator write: whether the caller manages the realm depends on who else does, and
// whether realm "_" may drop password logins on who else can log in.
Answer<void> update_realm_checked(const Admin& caller, const Realm& realm, const base::IpNetworks& key_set_networks,
                                  RemovedWaysIn& removed, database::RealmStore& realm_store,
                                  database::AdminStore& admin_store) {
    // Authority comes first, so a caller without it learns nothing from the later checks about the
    // realm or its parameters.
    CO_RETURN_IF_ERROR(co_await require_manage_realm(
        caller, realm.id, admin_store, fmt::format("Only administrators of realm '{}' can update it", realm.id)));
    CO_RETURN_IF_ERROR(check_realm_lifetimes(realm));
    CO_RETURN_IF_ERROR(check_key_set_urls(realm, key_set_networks));
    // The stored parameters must be read before update_realm overwrites them, as the comparison
    // needs the old ones. If there is no stored realm, nothing counts as removed. The result goes
    // out through the reference to the handler, which needs it after the write.
    CO_ASSIGN_OR_RETURN(const auto stored, co_await realm_store.get_realm(realm.id), database::to_auth_error);
    removed = stored ? removed_ways_in(stored->auth_params, realm.auth_params) : RemovedWaysIn{};
    // Only the administration realm needs this check, and only when an update takes passwords
    // away; if it already had none, removed.passwords is false and the check is skipped.
    if (removed.passwords && realm.id == sentrel_client::models::admin_realm_id) {
        CO_RETURN_IF_ERROR(co_await require_super_admin_without_passwords(admin_store));
    }
    // Logged ahead of the store call, so an entry shows that an update was attempted, not that it
    // was committed.
    log_change(LOG_TARGET, "update_realm", fmt::format("update_realm: '{}' is updating realm '{}'", caller.id, realm.id));
    CO_RETURN_IF_ERROR(co_await realm_store.update_realm(realm), database::to_auth_error);
    co_return std::expected<void, AuthError>{};
}

}  // namespace

Answer<http::Response> SuperAdminsEndpoints::create_realm(http::Request& request, Realm realm) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    // There is no realm yet whose administrators could be asked, so the check is on the caller's
    // own rank.
    if (!caller.is_super_admin()) co_return std::unexpected(AuthError::Forbidden("Only super admins can create realms"));
    CO_RETURN_IF_ERROR(check_realm_lifetimes(realm));
    CO_RETURN_IF_ERROR(check_key_set_urls(realm, key_set_networks));

    log_change(LOG_TARGET, "create_realm",
               fmt::format("create_realm: authenticated admin '{}' is creating realm '{}'", caller.id, realm.id));
    CO_RETURN_IF_ERROR(co_await realm_store.create_realm(realm), database::to_auth_error);
    co_return json_answer(201, realm);
}

Answer<http::Response> SuperAdminsEndpoints::get_realm(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string realm_id = path_text(request, "realm_id");
    // Checked before the lookup, so a caller without permission gets the same refusal whether or
    // not the realm exists.
    if (!caller.can_administer_realm(realm_id)) {
        co_return std::unexpected(AuthError::Forbidden("Admin does not have permission to retrieve this realm"));
    }

    CO_ASSIGN_OR_RETURN(const auto realm, co_await realm_store.get_realm(realm_id), database::to_auth_error);
    if (!realm) co_return std::unexpected(AuthError::BadRequest(fmt::format("Realm '{}' not found", realm_id)));
    co_return json_answer(200, *realm);
}

Answer<http::Response> SuperAdminsEndpoints::update_realm(http::Request& request, Realm realm) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    // Must precede the write: the authority check, the store call, the ended sessions and the
    // answer all use realm.id, and a different id in the body would otherwise aim them at another
    // realm.
    realm.id = path_text(request, "realm_id");
    RemovedWaysIn removed;
    // The same store is passed as realm store and administrator store, so the checks and the
    // update belong to one write. The lambda captures locals by reference, which holds because the
    // write is awaited right here. An error returns before any session is ended.
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins([&](database::Database& store) {
        return update_realm_checked(caller, realm, key_set_networks, removed, store, store);
    }));
    // Once the write has committed, outside it: the session store may share the database.
    if (removed.passwords) {
        CO_RETURN_IF_ERROR(co_await end_realm_sessions(sessions, realm.id, AuthScheme::UsernamePassword));
    }
    // Sessions are ended by realm and scheme, with no provider named, so removing one provider
    // ends the Jwt sessions of the providers that stay too.
    if (removed.a_provider) {
        CO_RETURN_IF_ERROR(co_await end_realm_sessions(sessions, realm.id, AuthScheme::Jwt));
    }
    co_return json_answer(200, realm);
}

Answer<http::Response> SuperAdminsEndpoints::delete_realm(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    const std::string realm_id = path_text(request, "realm_id");
    if (!caller.can_administer_realm(realm_id)) {
        co_return std::unexpected(AuthError::Forbidden(
            fmt::format("Only administrators of realm '{}' (or a super admin) can delete it", realm_id)));
    }

    log_change(LOG_TARGET, "delete_realm", fmt::format("delete_realm: '{}' is deleting realm '{}'", caller.id, realm_id));
    // The realm goes first: if the store refuses, the handler returns here and the sessions stay
    // as they were.
    CO_RETURN_IF_ERROR(co_await realm_store.delete_realm(realm_id), database::to_auth_error);
    // No scheme is named, unlike in update_realm, because no way into the realm is left.
    CO_RETURN_IF_ERROR(co_await end_realm_sessions(sessions, realm_id, std::nullopt));
    co_return no_content();
}

Answer<http::Response> SuperAdminsEndpoints::list_realms(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const Admin caller, admin_from_request(request));
    CO_ASSIGN_OR_RETURN(auto realms, co_await realm_store.list_realms(), database::to_auth_error);
    if (caller.is_super_admin()) co_return json_answer(200, realms);
    // Other administrators get the same list cut down to the realms they administer, so one with
    // none gets a 200 rather than a refusal.
    co_return json_answer(200, filter_administered_realms(caller, std::move(realms)));
}

}  // namespace sentrel::server::endpoints
