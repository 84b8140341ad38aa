#pragma once
// Administrator management, the routes of "/admins": listing by super administrators; acting on
// an administrator needs authority over every realm it lists; adding or removing a realm needs
// authority over that realm as well.

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/models/admin.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AdminStore;
}
namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

struct AdminEndpoints {
    database::AdminStore& admin_store;
    // Where the sessions of a deleted administrator's password credentials end.
    session::SessionStore& sessions;

    // GET /admins: the administrators the calling super administrator may manage.
    Answer<http::Response> list_admins(http::Request& request) const;
    // POST /admins: 201 with the record as received.
    Answer<http::Response> create_admin(http::Request& request, sentrel_client::models::Admin admin) const;
    // GET /admins/{admin_id}
    Answer<http::Response> get_admin(http::Request& request) const;
    // PUT /admins/{admin_id}: replaces the whole record; the path names it.
    Answer<http::Response> update_admin(http::Request& request, sentrel_client::models::Admin replacement) const;
    // DELETE /admins/{admin_id}: 204; its password credentials go with it in the realms the
    // caller manages.
    Answer<http::Response> delete_admin(http::Request& request) const;
    // PUT /admins/{admin_id}/realms/{realm_id}: appends the realm unless listed.
    Answer<http::Response> add_admin_to_realm(http::Request& request) const;
    // DELETE /admins/{admin_id}/realms/{realm_id}: removes every entry of the realm.
    Answer<http::Response> remove_admin_from_realm(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints
