/*
 * Ends stored sessions on behalf of handlers that change a credential, a realm or a login scheme.
 * Both functions await the session store and wrap its error in one message that names the user or
 * the realm. The views passed in are not copied, so their text must outlive the await.
 */
#include "server/endpoints/ended_sessions.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "middleware/cookies.hpp"
#include "session/client_sessions.hpp"
#include "session/cookie.hpp"
#include "session/session_store.hpp"

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::error::AuthError;

AuthError not_ended(std::string_view whose, const AuthError& error) {
    return AuthError::Generic(fmt::format("Failed to end the sessions of '{}': {}", whose, error.message()));
}

// The id of the session whose cookie authenticated the request, if it sent one.
std::optional<std::string> callers_session_id(const http::Request& request) {
    // A request without the cookie, or with a value that yields no id, gives nullopt instead of an
    // error, so the sessions are still ended and none is spared.
    const auto cookie = middleware::request_cookie(request, session::SESSION_COOKIE_NAME);
    if (!cookie) return std::nullopt;
    auto session_id = session::session_id_from_cookie_value(*cookie);
    if (!session_id) return std::nullopt;
    return std::move(*session_id);
}

}  // namespace

Answer<void> end_credential_sessions(session::SessionStore& sessions, const http::Request& request,
                                     std::string_view realm_id, std::string_view username, bool keep_callers) {
    // The caller's id is only a candidate to keep; it is handed on together with the realm and
    // user name whose sessions end.
    const std::optional<std::string> kept = keep_callers ? callers_session_id(request) : std::nullopt;
    if (auto ended = co_await session::end_password_sessions(sessions, realm_id, username, kept); !ended) {
        co_return std::unexpected(not_ended(username, ended.error()));
    }
    co_return std::expected<void, AuthError>{};
}

Answer<void> end_realm_sessions(session::SessionStore& sessions, std::string_view realm_id,
                                std::optional<sentrel_client::models::AuthScheme> scheme) {
    // An empty scheme is passed through unchanged and widens the deletion to the whole realm.
    if (auto deleted = co_await sessions.delete_sessions_for_realm(realm_id, scheme); !deleted) {
        co_return std::unexpected(not_ended(realm_id, deleted.error()));
    }
    co_return std::expected<void, AuthError>{};
}

}  // namespace sentrel::server::endpoints
