#pragma once
// Logout: ends the caller's session in the session store and clears its cookie.

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

struct LogoutEndpoint {
    session::SessionStore& sessions;

    // POST /logout: behind the session cookie check. Deletes the session that the cookie names,
    // durably, then answers 204 with a Set-Cookie that clears the cookie.
    boost::asio::awaitable<http::Response> logout(http::Request& request) const;
};

// Runs before the session cookie check of the logout chain: a refused request (401) that
// carried a session cookie has that dead cookie cleared as well.
http::Middleware clear_refused_session_cookie();

}  // namespace sentrel::server::endpoints
