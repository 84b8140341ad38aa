#pragma once
// The realm handlers; the module is named after the super administrators, who alone create
// realms, and the administrator handlers are in admin_endpoints. Realm administration, the routes
// of "/admins/realms": creation by super administrators, reading, deleting and listing by the
// realms' administrators (super administrators administer all), updating by those who manage the
// realm.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /admins/realms: 201 with the realm as received.
boost::asio::awaitable<http::Response> create_realm(http::Request& request);
// GET /admins/realms/{realm_id}
boost::asio::awaitable<http::Response> get_realm(http::Request& request);
// PUT /admins/realms/{realm_id}: the path names the realm, whatever the body's id.
boost::asio::awaitable<http::Response> update_realm(http::Request& request);
// DELETE /admins/realms/{realm_id}: 204; the store drops its credentials and links with it.
boost::asio::awaitable<http::Response> delete_realm(http::Request& request);
// GET /admins/realms: every realm for super administrators, the listed ones for the others.
boost::asio::awaitable<http::Response> list_realms(http::Request& request);

}  // namespace sentrel::server::endpoints
