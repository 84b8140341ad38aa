#pragma once
// TOTP enrolment of the routes of "/realms", for those who manage the realm: a fresh secret is
// handed out, comes back with a code from the authenticator app, and is stored only once the
// code matches. The stores keep the state on the administrator whose id is the user name.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /realms/{realm_id}/totp/generate: a new secret and its otpauth URL; stores nothing.
boost::asio::awaitable<http::Response> totp_generate(http::Request& request);
// POST /realms/{realm_id}/totp/verify: enables TOTP with the secret when the code matches it.
boost::asio::awaitable<http::Response> totp_verify(http::Request& request);
// DELETE /realms/{realm_id}/totp/{username}: 204, also for a user without TOTP.
boost::asio::awaitable<http::Response> totp_disable(http::Request& request);

}  // namespace sentrel::server::endpoints
