#pragma once
// The realm handlers; the module is named after the super administrators, who alone create
// realms, and the administrator handlers are in admin_endpoints. Realm administration, the routes
// of "/admins/realms": creation by super administrators, reading, deleting and listing by the
// realms' administrators (super administrators administer all), updating by those who manage the
// realm.

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/models/realm.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::base {
class IpNetworks;
}
namespace sentrel::database {
class AdminStore;
class RealmStore;
}
namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

struct SuperAdminsEndpoints {
    database::RealmStore& realm_store;
    database::AdminStore& admin_store;
    // Where the sessions of a deleted realm, and of the ways in that a realm stops offering, end.
    session::SessionStore& sessions;
    // What the realms' key-set URLs may name beyond public addresses (key_set_allowed_networks).
    const base::IpNetworks& key_set_networks;

    // POST /admins/realms: 201 with the realm as received.
    Answer<http::Response> create_realm(http::Request& request, sentrel_client::models::Realm realm) const;
    // GET /admins/realms/{realm_id}
    Answer<http::Response> get_realm(http::Request& request) const;
    // PUT /admins/realms/{realm_id}: the path names the realm, whatever the body's id.
    Answer<http::Response> update_realm(http::Request& request, sentrel_client::models::Realm realm) const;
    // DELETE /admins/realms/{realm_id}: 204; the store drops its credentials and links with it.
    Answer<http::Response> delete_realm(http::Request& request) const;
    // GET /admins/realms: every realm for super administrators, the listed ones for the others.
    Answer<http::Response> list_realms(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints
