#pragma once
// A session ends with what granted it: a write that replaces or removes a username and password
// credential, removes its realm or a way into the realm, ends the sessions that it granted, durably, before the write
// is answered. The write itself stays done when they cannot be ended (repeating it is safe).

#include <optional>
#include <string_view>

#include "sentrel_client/models/auth_scheme.hpp"

#include "http/request.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

// Ends the sessions of the client (realm, user name, scheme "up"). With `keep_callers`, the
// request's own session is kept when it is one of them (an administrator changing its own
// password stays signed in). Fails with Generic "Failed to end the sessions of '{}': {}".
Answer<void> end_credential_sessions(session::SessionStore& sessions, const http::Request& request,
                                     std::string_view realm_id, std::string_view username, bool keep_callers);

// Ends every session of the realm, or with `scheme` those that it opened.
Answer<void> end_realm_sessions(session::SessionStore& sessions, std::string_view realm_id,
                                std::optional<sentrel_client::models::AuthScheme> scheme);

}  // namespace sentrel::server::endpoints
