#pragma once
// Authenticates a request by its session cookie: the session the cookie names must be live in
// the session store, and the token stored with it must validate; its claims go on as the
// request's ClientClaims. A session of any realm is accepted, whatever realm the request names.

#include <memory>

#include "http/handler.hpp"
#include "session/session_store.hpp"
#include "session/token_config.hpp"

namespace sentrel::middleware {

class CookieAuthSameServer {
public:
    CookieAuthSameServer(std::shared_ptr<session::SessionStore> sessions,
                         std::shared_ptr<const session::JwtTokenConfig> session_token_config)
        : sessions_(std::move(sessions)), session_token_config_(std::move(session_token_config)) {}

    http::Middleware middleware() const;

private:
    std::shared_ptr<session::SessionStore> sessions_;
    std::shared_ptr<const session::JwtTokenConfig> session_token_config_;
};

}  // namespace sentrel::middleware
