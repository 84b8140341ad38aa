#pragma once
// Handlers of the client API: login, who-am-i, the public version and roles, and the published
// key sets.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /login: behind the login chain, which found the realm and authenticated the caller.
// Applies the TOTP step of enrolled users, then signs the session token, stores the session
// and sets the session cookie.
boost::asio::awaitable<http::Response> login(http::Request& request);
// GET /whoami: the claims of the caller's session.
boost::asio::awaitable<http::Response> whoami_endpoint(http::Request& request);
// GET /whoami/verify: a forward-auth check for a proxy that sees only the status and headers.
// 204 with the user, realm and roles as headers when the session belongs to the realm the
// query names; a session of another realm is refused.
boost::asio::awaitable<http::Response> whoami_verify_endpoint(http::Request& request);
// GET /public/version: the release version compiled into the server.
boost::asio::awaitable<http::Response> version_endpoint(http::Request& request);
// GET /public/roles: the configured role names, in configuration order.
boost::asio::awaitable<http::Response> roles_endpoint(http::Request& request);
// GET /.well-known/jwks.json: the keys that verify session tokens.
boost::asio::awaitable<http::Response> jwks_well_known(http::Request& request);
// GET /.well-known/certificate-jwks.json: the keys that verify certificate tokens; 404 when
// certificate signing is not configured.
boost::asio::awaitable<http::Response> certificate_jwks_well_known(http::Request& request);

}  // namespace sentrel::server::endpoints
