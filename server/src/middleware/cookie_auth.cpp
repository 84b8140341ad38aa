/*
 * Turns a session cookie into the request's ClientClaims. The cookie serves only to find the
 * session: its value yields the session id, the id yields the stored session, and the token inside
 * that session's own cookie text is validated. Each step needs the result of the one before, and
 * the first that fails ends the request with an error answer. The next handler runs only after the
 * claims have been attached.
 */
#include "middleware/cookie_auth.hpp"

#include "middleware/cookies.hpp"
#include "session/cookie.hpp"
#include "session/jwt.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::cookie_auth";

using sentrel_client::error::AuthError;

boost::asio::awaitable<http::Response> authenticate(http::Request& request, session::SessionStore& sessions,
                                                    const session::JwtTokenConfig& token_config,
                                                    const http::Handler& next) {
    const auto cookie = request_cookie(request, session::SESSION_COOKIE_NAME);
    if (!cookie) {
        log::debug(LOG_TARGET, "call", {}, "Cookie Auth Same Server: No session cookie found");
        co_return http::Response::from_error(AuthError::Session("No session cookie found"));
    }
    log::trace(LOG_TARGET, "call", {}, "Cookie Auth Same Server: Found session cookie with name: {}",
               session::SESSION_COOKIE_NAME);

    // A value that yields no id ends the request with the parser's own error, before the store is
    // asked.
    const auto session_id = session::session_id_from_cookie_value(*cookie);
    if (!session_id) co_return http::Response::from_error(session_id.error());
    // An error means the lookup failed, an empty value that no such session is live; only the
    // latter is answered as an invalid cookie.
    const auto session = co_await sessions.get_session(*session_id);
    if (!session) co_return http::Response::from_error(session.error());
    if (!*session) {
        log::debug(LOG_TARGET, "call", {}, "Cookie Auth Same Server: No valid session found for cookie: {}", *session_id);
        co_return http::Response::from_error(AuthError::Session("Invalid session cookie"));
    }
    log::debug(LOG_TARGET, "call", {}, "Cookie Auth Same Server: Valid session found for cookie: {}", *session_id);

    // The token that counts is the one stored with the session, not the one the client sent.
    const auto stored = parse_set_cookie((*session)->cookie_string);
    // This text comes from the store and not from the client, so a failure to read it is
    // Unexpected rather than a session error.
    if (!stored) {
        co_return http::Response::from_error(
            AuthError::Unexpected("Failed parsing the session cookie from the store: " + stored.error()));
    }
    // stored->value is a view into the session's cookie_string, so session must stay alive and
    // unchanged until the token has been validated.
    auto claims = session::validate_token(stored->value, token_config.algorithm, token_config.verification_keys);
    if (!claims) {
        // Only a Session error is replaced by the text that a missing session gets, so the client
        // cannot tell the two apart. Errors of other kinds go out as they are.
        if (claims.error().kind() != AuthError::Kind::Session) co_return http::Response::from_error(claims.error());
        // Signed by a key this instance does not hold: the session stays in the store, since
        // another instance may hold that key.
        log::debug(LOG_TARGET, "call", {},
                   "Cookie Auth Same Server: Session of cookie {} is not signed by a configured key: {}", *session_id,
                   claims.error().text());
        co_return http::Response::from_error(AuthError::Session("Invalid session cookie"));
    }

    // Must precede the insert, which moves the claims away. The subject is optional, and a token
    // without one still passes here; a later step that needs the subject has to test for it.
    log::debug(LOG_TARGET, "call", {}, "Cookie Auth: Successfully validated client '{}' ",
               claims->registered.sub.value_or("<unknown>"));
    request.extensions.insert(std::move(*claims));
    co_return co_await next(request);
}

}  // namespace

http::ChainLink cookie_auth(session::SessionStore& sessions, const session::JwtTokenConfig& session_token) {
    // Both the store and the token configuration are captured by reference and must outlive the
    // link.
    auto check = [&sessions, &session_token](http::Request& request, const http::Handler& next) {
        log::trace(LOG_TARGET, "call", {}, "Cookie Auth Same Server: processing incoming request for authentication");
        return authenticate(request, sessions, session_token, next);
    };
    return {"cookie_auth", std::move(check), {},
            http::extension_types<sentrel_client::models::ClientClaims>()};
}

}  // namespace sentrel::middleware
