#pragma once
// Administrator management, the routes of "/admins": listing by super administrators; acting on
// an administrator needs authority over every realm it lists; adding or removing a realm needs
// authority over that realm as well.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// GET /admins: the administrators the calling super administrator may manage.
boost::asio::awaitable<http::Response> list_admins(http::Request& request);
// POST /admins: 201 with the record as received.
boost::asio::awaitable<http::Response> create_admin(http::Request& request);
// GET /admins/{admin_id}
boost::asio::awaitable<http::Response> get_admin(http::Request& request);
// PUT /admins/{admin_id}: replaces the whole record; the path names it.
boost::asio::awaitable<http::Response> update_admin(http::Request& request);
// DELETE /admins/{admin_id}: 204; its password credentials go with it in the realms the caller
// manages.
boost::asio::awaitable<http::Response> delete_admin(http::Request& request);
// PUT /admins/{admin_id}/realms/{realm_id}: appends the realm unless listed.
boost::asio::awaitable<http::Response> add_admin_to_realm(http::Request& request);
// DELETE /admins/{admin_id}/realms/{realm_id}: removes every entry of the realm.
boost::asio::awaitable<http::Response> remove_admin_from_realm(http::Request& request);

}  // namespace sentrel::server::endpoints
