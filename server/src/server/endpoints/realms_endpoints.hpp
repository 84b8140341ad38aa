#pragma once
// The credential handlers; the module is named after the "/realms" routes they serve, and the
// realm handlers are in super_admins_endpoints. Username and password credentials of a realm, the
// credential routes of "/realms", and the listing of every realm's credentials in "/admins". Each
// needs the manage grade over the realm of its path. A credential of the administration realm "_"
// is the password identity of the administrator with the same id: creating it links them,
// deleting it unlinks them.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /realms/{realm_id}/userpass: a plaintext password is hashed, a PHC string must carry the
// server's preset; 201 without the hash.
boost::asio::awaitable<http::Response> create_userpass(http::Request& request);
// GET /realms/{realm_id}/userpass/{username}: without the hash.
boost::asio::awaitable<http::Response> get_userpass(http::Request& request);
// PUT /realms/{realm_id}/userpass/{username}: with a password input the whole credential is
// written; without one only change_password and roles, and extra claims may not change.
boost::asio::awaitable<http::Response> update_userpass(http::Request& request);
// DELETE /realms/{realm_id}/userpass/{username}: 204, also when there was none.
boost::asio::awaitable<http::Response> delete_userpass(http::Request& request);
// GET /realms/{realm_id}/userpass: with the stored hashes, by user name.
boost::asio::awaitable<http::Response> list_userpass_by_realm(http::Request& request);
// GET /admins/userpass: for super administrators, the credentials of the realms they manage.
boost::asio::awaitable<http::Response> list_all_userpass(http::Request& request);

}  // namespace sentrel::server::endpoints
