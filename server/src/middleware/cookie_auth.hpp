#pragma once
// Authenticates a request by its session cookie: the session the cookie names must be live in
// the session store, and the token stored with it must validate; its claims go on as the
// request's ClientClaims. A session of any realm is accepted, whatever realm the request names.

#include "http/chain_link.hpp"
#include "session/session_store.hpp"
#include "session/token_config.hpp"

namespace sentrel::middleware {

http::ChainLink cookie_auth(session::SessionStore& sessions, const session::JwtTokenConfig& session_token);

}  // namespace sentrel::middleware
