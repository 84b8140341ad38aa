/*
 * Keeps a count of failed logins per realm id and user name in the session store and answers 429
 * while a wait is due. The count is read before the rest of the chain runs; afterwards the
 * LoginOutcome that the chain left in the request's extensions decides whether it is raised,
 * cleared or left alone. The Realm must already be in the extensions at this point: without it, or
 * without readable Basic credentials, the request passes uncounted. Store errors are logged here
 * and leave the login's answer as it is.
 */
#include "middleware/login_throttle.hpp"

#include <string>

#include "middleware/refusals.hpp"
#include "middleware/username_password.hpp"
#include "sentrel_client/models/realm.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::login_throttle";

using sentrel_client::models::Realm;

// The division rounds up because 999 is added first: a wait of 1 ms or 1000 ms is sent as 1
// second, one of 1001 ms as 2.
http::Response throttled(http::Request& request, const Realm& realm, std::string_view username,
                         std::chrono::milliseconds wait) {
    // Whole seconds, rounded up: a client that waits what it is told is not refused again.
    const auto seconds = std::to_string((wait.count() + 999) / 1000);
    log::warn(LOG_TARGET, "call",
              {{"event", "auth.login.throttled"}, {"realm", realm.id}, {"username", username},
               {"retry_after", seconds}, {"peer", request.peer_ip}},
              "login throttled: too many failed logins for this account");
    request.extensions.insert(ThrottledLogin{});
    auto answer = plain_answer(429, rate_limit_refusal);
    answer.headers.set("Retry-After", seconds);
    return answer;
}

void log_store_failure(std::string_view what, const Realm& realm, std::string_view username,
                       const session::AuthError& error) {
    log::error(LOG_TARGET, "call", {{"realm", realm.id}, {"username", username}}, "login throttle: {}: {}", what,
               error.message());
}

boost::asio::awaitable<http::Response> throttle(http::Request& request, session::SessionStore& store,
                                                const LoginClock& clock, const http::Handler& next) {
    const Realm* realm = request.extensions.get<Realm>();
    const auto credentials = realm ? extract_basic_auth_credentials(request) : std::nullopt;
    if (!credentials) co_return co_await next(request);
    const std::string& username = credentials->username;

    // The result has two layers: the outer one is empty when the store failed, the inner one when
    // the account has no count. Both cases go on to the login.
    const auto failures = co_await store.get_login_failures(realm->id, username, clock());
    if (!failures) {
        log_store_failure("the failed logins cannot be read", *realm, username, failures.error());
    } else if (*failures) {
        if (const auto wait = session::login_throttle_wait(**failures, clock())) {
            co_return throttled(request, *realm, username, *wait);
        }
    }

    http::Response answer = co_await next(request);
    // Looked up only after next has returned, since the check that decides the login sets it
    // further down the chain. A null pointer means nothing was decided, and the count stays as it
    // was.
    const LoginOutcome* outcome = request.extensions.get<LoginOutcome>();
    if (outcome && *outcome == LoginOutcome::refused) {
        if (auto recorded = co_await store.record_login_failure(realm->id, username, clock()); !recorded) {
            log_store_failure("the failed login cannot be counted", *realm, username, recorded.error());
        }
    } else if (outcome && failures && *failures) {
        // Only a count that was there is cleared, so a login without failures writes nothing.
        if (auto cleared = co_await store.clear_login_failures(realm->id, username); !cleared) {
            log_store_failure("the failed logins cannot be cleared", *realm, username, cleared.error());
        }
    }
    co_return answer;
}

}  // namespace

http::Middleware login_throttle(session::SessionStore& store, LoginClock clock) {
    // The coroutine takes the captured store and clock by reference, so the store and this closure
    // must outlive the requests they serve.
    return [&store, clock = std::move(clock)](http::Request& request, const http::Handler& next) {
        return throttle(request, store, clock, next);
    };
}

}  // namespace sentrel::middleware
