/*
 * Turns a bearer token into an AuthenticatedClientScheme in the request's extensions, where the
 * handlers after this link can read it. A request passes through untouched when it is already
 * authenticated, has no Realm in its extensions, or its realm has no JWT parameters. Otherwise the
 * realm's key sets are first brought into the shared JwksManager, then the token's claims are
 * obtained through it. An error of the first step ends the request with a response, while an error
 * of the second is logged and the request goes on to `next`.
 */
#include "middleware/jwt/jwt_middleware.hpp"

#include "middleware/header_text.hpp"
#include "middleware/jwt/client_claim.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/realm.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware::jwt {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::jwt::jwt_middleware";

using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;

// The Authorization header as text; absent or holding bytes outside visible ASCII and tab: empty.
std::string authorization_text(const http::Request& request) {
    const auto value = request.header("Authorization");
    if (!value || !is_plain_header_value(*value)) return {};
    return std::string(*value);
}

// Picks the log level of a failed authentication. The match is case-sensitive and includes the
// space: "Bearer abc" counts, "bearer abc" does not. It reads the raw header, so a bearer header
// that authorization_text turned into empty text still counts.
bool is_bearer(const http::Request& request) {
    const auto value = request.header("Authorization");
    return value && value->starts_with("Bearer ");
}

// Requires `realm.auth_params.jwt_params` to be set, as it is dereferenced unchecked. The
// reference parameters are not copied into the coroutine, so the caller must keep their objects
// alive until it finishes.
boost::asio::awaitable<std::expected<AuthenticatedClientScheme, AuthError>> handle_jwt(
    const http::Request& request, const Realm& realm, JwksManager& manager) {
    log::trace(LOG_TARGET, "handle_jwt", {}, "JWT Authentication...");
    CO_ASSIGN_OR_RETURN(auto claims, co_await try_client_claims_from_token(
                                         manager, realm.id, *realm.auth_params.jwt_params, authorization_text(request)));
    if (!claims.registered.sub) {
        log::debug(LOG_TARGET, "handle_jwt", {}, "{} {} 401 unauthorized, no subject in JWT", request.method,
                   request.path);
        co_return std::unexpected(AuthError::JWT("No subject in JWT"));
    }
    log::debug(LOG_TARGET, "handle_jwt", {}, "JWT Access granted to {}!", *claims.registered.sub);
    // The subject is moved out here, so the log line above has to come first.
    co_return AuthenticatedClientScheme{std::move(*claims.registered.sub), AuthScheme::Jwt};
}

// Makes sure the realm's key sets are cached, downloading them on the realm's first request and
// after its providers changed.
boost::asio::awaitable<std::expected<void, AuthError>> ensure_realm_cached(const Realm& realm,
                                                                           JwksManager& manager) {
    CO_ASSIGN_OR_RETURN(const bool cached, manager.holds_key_sets_of(realm.id, *realm.auth_params.jwt_params));
    if (cached) co_return std::expected<void, AuthError>{};
    // Success does not mean that every key set was obtained: upsert_realm leaves failed downloads
    // out, so a missing key shows up at the token check.
    co_return co_await manager.upsert_realm(realm.id, *realm.auth_params.jwt_params);
}

boost::asio::awaitable<http::Response> authenticate(http::Request& request, JwksManager& manager,
                                                    const http::Handler& next) {
    log::trace(LOG_TARGET, "call", {}, "JWT Middleware: Processing incoming request for authentication");
    // An identity set by an earlier link wins, and no key set is downloaded for such a request.
    if (request.extensions.contains<AuthenticatedClientScheme>()) {
        log::debug(LOG_TARGET, "call", {}, "Request already authenticated, skipping JWT middleware");
        co_return co_await next(request);
    }
    const Realm* found = request.extensions.get<Realm>();
    if (!found) {
        log::debug(LOG_TARGET, "call", {}, "JWT: No realm found in request extensions; cannot authenticate");
        co_return co_await next(request);
    }
    // Copied so that the realm stays valid across the suspensions below, whatever happens to the
    // extensions `found` points into.
    const Realm realm = *found;
    if (!realm.auth_params.jwt_params) {
        log::debug(LOG_TARGET, "call", {}, "JWT: No JWT parameters found for realm {}; cannot authenticate", realm.id);
        co_return co_await next(request);
    }
    // Runs before the header is looked at, so a request without a token can also trigger the
    // download.
    if (auto cached = co_await ensure_realm_cached(realm, manager); !cached) {
        co_return http::Response::from_error(cached.error());
    }
    auto authenticated = co_await handle_jwt(request, realm, manager);
    if (authenticated) {
        request.extensions.insert(std::move(*authenticated));
    } else if (is_bearer(request)) {
        // The answer says nothing of why; the operator must learn it here.
        log::warn(LOG_TARGET, "call",
                  {{"event", "auth.token.refused"}, {"realm", realm.id}, {"reason", authenticated.error().message()}},
                  "bearer token refused");
    } else {
        // Requests with no Authorization header or another scheme, such as Basic, end up here,
        // hence the debug level.
        log::debug(LOG_TARGET, "call", {}, "JWT authentication failed: {}. Continuing without JWT authentication.",
                   authenticated.error().debug());
    }
    co_return co_await next(request);
}

}  // namespace

http::ChainLink jwt_auth(JwksManager& jwks_manager) {
    // The manager is captured by reference and must outlive the link. The lambda is a plain
    // function returning authenticate's awaitable, so no coroutine frame depends on the closure.
    auto check = [&jwks_manager](http::Request& request, const http::Handler& next) {
        return authenticate(request, jwks_manager, next);
    };
    return {"jwt_auth", std::move(check), http::extension_types<Realm>(),
            http::extension_types<AuthenticatedClientScheme>()};
}

}  // namespace sentrel::middleware::jwt
