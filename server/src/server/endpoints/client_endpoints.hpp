#pragma once
// Handlers of the client API: login, who-am-i, the public version and roles, and the published
// key sets.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/models/login.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class TotpStore;
class UserPassStore;
}
namespace sentrel::session {
class SessionStore;
struct JwtTokenConfig;
struct JwksData;
}  // namespace sentrel::session

namespace sentrel::middleware {
class AccountThrottle;
}  // namespace sentrel::middleware

namespace sentrel::server::endpoints {

struct ClientEndpoints {
    database::UserPassStore& userpass_store;
    database::TotpStore& totp_store;
    session::SessionStore& sessions;
    const session::JwtTokenConfig& session_token;
    // Charges a bearer login's TOTP code (a Basic login's guess is charged before its password).
    const middleware::AccountThrottle& throttle;

    // POST /login: behind the login chain, which found the realm and authenticated the caller.
    // Applies the TOTP step of enrolled users, then signs the session token, stores the session
    // and sets the session cookie.
    Answer<http::Response> login(http::Request& request, sentrel_client::models::LoginRequest body) const;
};

// GET /whoami: the claims of the caller's session.
boost::asio::awaitable<http::Response> whoami(http::Request& request);
// GET /whoami/verify: a forward-auth check for a proxy that sees only the status and headers.
// 204 with the user, realm and roles as headers when the session belongs to the realm the
// query names; a session of another realm is refused.
boost::asio::awaitable<http::Response> whoami_verify(http::Request& request);

struct PublicEndpoints {
    // The configured role names, in configuration order.
    const std::vector<std::string>& role_names;
    const session::JwksData& session_jwks;
    // Null unless certificate token keys are configured.
    const session::JwksData* certificate_key_set;

    // GET /public/version: the release version compiled into the server.
    static boost::asio::awaitable<http::Response> version(http::Request& request);
    // GET /public/roles
    boost::asio::awaitable<http::Response> roles(http::Request& request) const;
    // GET /.well-known/jwks.json: the keys that verify session tokens.
    boost::asio::awaitable<http::Response> jwks(http::Request& request) const;
    // GET /.well-known/certificate-jwks.json: the keys that verify certificate tokens; 404 when
    // certificate signing is not configured.
    boost::asio::awaitable<http::Response> certificate_jwks(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints
