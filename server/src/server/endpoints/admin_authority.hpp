#pragma once
// Authority of administrators: who may act on which realm and on which other administrator,
// and what a listing shows. The rules answer yes or no, or the store's error; the handlers turn
// a no into their own refusal.
//
// A super administrator (realms lists "_") administers every realm, but manages only the realms
// it lists itself and those that no administrator lists; a realm administrator administers and
// manages exactly the realms it lists.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::database {
class AdminStore;
class UserPassStore;
}

namespace sentrel::server::endpoints {

using sentrel_client::error::AuthError;
using sentrel_client::models::Admin;
using sentrel_client::models::Realm;

using AuthorityTest = boost::asio::awaitable<std::expected<bool, AuthError>>;

// A copy of the administrator that the administrator middleware (admin_auth) put into the request.
std::expected<Admin, AuthError> admin_from_request(const http::Request& request);

// The caller lists the realm, or is a super administrator and no administrator lists it. Only
// the latter question reaches the store (one list_admins).
AuthorityTest can_manage_realm(const Admin& caller, std::string_view realm_id, database::AdminStore& admin_store);

// The caller manages every realm of `realms`, examined in order up to the first no; an empty
// list is for super administrators only.
AuthorityTest can_manage_admin_realms(const Admin& caller, const std::vector<std::string>& realms,
                                      database::AdminStore& admin_store);

struct RealmIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// Every realm id that some administrator lists.
using ClaimedRealms = std::unordered_set<std::string, RealmIdHash, std::equal_to<>>;

ClaimedRealms claimed_realms(const std::vector<Admin>& admins);

// can_manage_realm with the claimed realms standing for the store, for listings.
bool realm_manageable_given_claims(const Admin& caller, std::string_view realm_id, const ClaimedRealms& claimed);

// The administrators the caller may manage, judged against the realms the same list claims; the
// order stays.
std::vector<Admin> filter_manageable_admins(const Admin& caller, std::vector<Admin> admins);

// The realms the caller administers; the order stays.
std::vector<Realm> filter_administered_realms(const Admin& caller, std::vector<Realm> realms);

// A user name's TOTP state applies at its logins in every realm where it has a credential: a
// realm administrator may change it only when it manages each of those realms, and for a
// credential of the administration realm each administrator that logs in with it. Super
// administrators, and a caller acting on its own name, are not limited.
AuthorityTest can_change_totp_settings(const Admin& caller, std::string_view username, database::AdminStore& admin_store,
                                       database::UserPassStore& userpass_store);

// A credential of realm "_" logs in as the administrator holding its name as `userpass`, so
// giving that name to a record is giving the login: a caller that is not an administrator of "_"
// may give a name that names no such credential yet, or one that a record already holds (the
// record being replaced, or another one, which the store then refuses as a second holder).
AuthorityTest can_give_admin_login(const Admin& caller, std::string_view username, database::AdminStore& admin_store,
                                   database::UserPassStore& userpass_store);

// Handler forms of the tests: the store's error, or Forbidden with `refusal` for a no.
boost::asio::awaitable<std::expected<void, AuthError>> require_manage_realm(const Admin& caller,
                                                                            std::string_view realm_id,
                                                                            database::AdminStore& admin_store,
                                                                            std::string refusal);
boost::asio::awaitable<std::expected<void, AuthError>> require_manage_admin_realms(
    const Admin& caller, const std::vector<std::string>& realms, database::AdminStore& admin_store, std::string refusal);
// Forbidden "Only administrators of realm '_' can give the login '{username}' to an administrator" for a no.
boost::asio::awaitable<std::expected<void, AuthError>> require_give_admin_login(const Admin& caller,
                                                                                std::string_view username,
                                                                                database::AdminStore& admin_store,
                                                                                database::UserPassStore& userpass_store);
// Forbidden "Cannot change the TOTP settings of '{username}': ..." for a no.
boost::asio::awaitable<std::expected<void, AuthError>> require_change_totp_settings(const Admin& caller,
                                                                                    std::string_view username,
                                                                                    database::AdminStore& admin_store,
                                                                                    database::UserPassStore& userpass_store);

}  // namespace sentrel::server::endpoints
