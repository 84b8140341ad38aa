#pragma once
// A signed-in user's own password change, the one way forward for a password marked for change
// in a realm that refuses expired passwords.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::server::endpoints {

// POST /login/password: behind a chain that checked the current password as Basic
// authorization (a password marked for change included). Applies the TOTP step of enrolled
// users (a missing code is a wrong one), stores the new password as current and ends the
// credential's other sessions; the caller's own session, when it sent it, stays. 204.
boost::asio::awaitable<http::Response> change_password(http::Request& request);

}  // namespace sentrel::server::endpoints
