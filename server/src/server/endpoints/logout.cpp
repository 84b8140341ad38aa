/*
 * Ends a session on request and makes the browser drop its cookie. logout goes from cookie to
 * session id to store deletion, and clears the cookie only when the deletion succeeded.
 * clear_refused_session_cookie wraps the handlers after it in the chain and adds the same clearing
 * header to a 401. Both use cleared_cookie, so the attributes stay alike.
 */
#include "server/endpoints/logout.hpp"

#include <array>
#include <string>

#include "middleware/cookies.hpp"
#include "session/cookie.hpp"
#include "session/session_store.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::logout";

using sentrel_client::error::AuthError;

// "_ea_=; HttpOnly; SameSite=Strict[; Secure]; Path=/; Max-Age=0": the same attributes as the
// session cookie, so that the browser replaces that cookie.
std::string cleared_cookie(const http::Request& request) {
    return session::SessionCookie{.value = "", .max_age_seconds = 0,
                                  .secure = request.https}
        .render();
}

}  // namespace

boost::asio::awaitable<http::Response> LogoutEndpoint::logout(http::Request& request) const {
    // The cookie check before this handler found the session of this very cookie.
    const auto cookie = middleware::request_cookie(request, session::SESSION_COOKIE_NAME);
    if (!cookie) co_return http::Response::from_error(AuthError::Session("No session cookie found"));
    const auto session_id = session::session_id_from_cookie_value(*cookie);
    if (!session_id) co_return http::Response::from_error(session_id.error());

    // delete_sessions takes a list, and the named array keeps it alive while the coroutine is
    // suspended.
    const std::array<std::string, 1> ended{*session_id};
    const auto deleted = co_await sessions.delete_sessions(ended);
    // On a failed deletion the cookie is left alone, so the browser can still name the session and
    // try again.
    if (!deleted) co_return http::Response::from_error(deleted.error());
    log::info(LOG_TARGET, "logout", {{"event", "auth.logout"}, {"session_id", *session_id}}, "logout successful");

    http::Response answer;
    answer.status = 204;
    answer.headers.add("Set-Cookie", cleared_cookie(request));
    co_return answer;
}

http::Middleware clear_refused_session_cookie() {
    return [](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        auto answer = co_await next(request);
        // Judged after next has run, since only the answer tells of a refusal; a 401 to a request
        // without a session cookie passes unchanged.
        if (answer.status == 401 && middleware::request_cookie(request, session::SESSION_COOKIE_NAME)) {
            answer.headers.add("Set-Cookie", cleared_cookie(request));
        }
        co_return answer;
    };
}

}  // namespace sentrel::server::endpoints
