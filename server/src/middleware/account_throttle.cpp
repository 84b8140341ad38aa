/*
 * Charges a login to its account's count before the credentials are checked, and settles that
 * charge once the rest of the chain has answered. Charging either leaves a ChargedGuess in the
 * request's extensions or yields a 429 or 503 that ends the request. Settling reads that
 * ChargedGuess together with the LoginOutcome, which the steps behind put beside it, and keeps the
 * charge, takes it back or records a success. The middleware and the public charge() work on one
 * shared State, so a charge made further down the chain is settled here too.
 */
#include "middleware/account_throttle.hpp"

#include <atomic>
#include <random>
#include <string>

#include "base/ip_networks.hpp"
#include "middleware/login_budget.hpp"
#include "middleware/refusals.hpp"
#include "middleware/username_password.hpp"
#include "session/session_store.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::account_throttle";

using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;

// The charge a request made, kept in its extensions until the throttle settles it.
struct ChargedGuess {
    std::string realm_id;
    std::string username;
    std::string scheme;
    std::string client;
    session::LoginCharge charge;

    // Charging, taking back and recording a success all build their key here, so the three address
    // the same account.
    session::LoginAccount account() const { return {realm_id, username, scheme}; }
};

// Ids that no other request draws, in practice: 62 random bits.
std::int64_t new_charge_id() {
    // One generator per thread: the engine keeps mutable state, and sharing it would need a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The shift leaves 0 to 2^62 - 1 and the + 1 moves that to 1 to 2^62, so an id is positive,
    // never zero, and fits the signed type.
    return static_cast<std::int64_t>(generator() >> 2) + 1;
}

// 1 ms and 1000 ms both give "1", 1001 ms gives "2"; a wait of zero or less is lifted to "1" by
// the max.
std::string whole_seconds(std::chrono::milliseconds wait) {
    // Rounded up: a client that waits what it is told is not refused again.
    return std::to_string(std::max<std::int64_t>((wait.count() + 999) / 1000, 1));
}

}  // namespace

struct AccountThrottle::State {
    // Not owned: the store must outlive this state, which lives as long as any copy of the
    // throttle or any link made from it.
    session::SessionStore& store;
    LoginClock clock;
    // Whether the store failed to charge the last time: the failure is logged once per episode.
    std::atomic<bool> failing = false;

    // Builds the 429 for both scopes. The body is the same for "client" and "account"; the scope
    // itself goes only to the log.
    http::Response throttled(http::Request& request, const Realm& realm, std::string_view username,
                             std::string_view scope, std::chrono::milliseconds wait) const {
        const std::string seconds = whole_seconds(wait);
        log::warn(LOG_TARGET, "call",
                  {{"event", "auth.login.throttled"}, {"realm", realm.id}, {"username", username}, {"scope", scope},
                   {"retry_after", seconds}, {"peer", request.peer_ip}},
                  "login throttled: too many failed logins of this account from {}",
                  scope == "client" ? "this client" : "clients it does not know");
        request.extensions.insert(ThrottledByAccount{});
        auto answer = plain_answer(429, rate_limit_refusal);
        answer.headers.set("Retry-After", seconds);
        return answer;
    }

    http::Response uncounted(http::Request& request, const session::AuthError& error) {
        // Logged here once per episode, not once per request.
        request.extensions.insert(http::FailureLogged{});
        // exchange returns the old value, so among requests failing at the same time only the one
        // that turns false into true writes the line.
        if (!failing.exchange(true)) {
            log::warn(LOG_TARGET, "call", {}, "login throttle: attempts cannot be counted: {}", error.message());
        }
        auto answer = plain_answer(503, "Login temporarily unavailable");
        answer.headers.set("Retry-After", "1");
        return answer;
    }

    void log_failure(std::string_view what, const ChargedGuess& guess, const session::AuthError& error) const {
        log::error(LOG_TARGET, "call", {{"realm", guess.realm_id}, {"username", guess.username}},
                   "login throttle: {}: {}", what, error.message());
    }

    boost::asio::awaitable<std::optional<http::Response>> charge(http::Request& request, const Realm& realm,
                                                                 std::string_view username, AuthScheme scheme) {
        // A request charged by the Basic step may reach a later step that charges as well; the
        // ChargedGuess already present keeps it from counting twice.
        if (request.extensions.contains<ChargedGuess>()) co_return std::nullopt;
        ChargedGuess guess{realm.id, std::string(username), session::scheme_text(scheme),
                           base::client_of(request.peer_ip), {}};
        // One reading serves the charge and the waits computed from it, so both are measured from
        // the same instant.
        const std::int64_t now_ms = clock();
        auto charged = co_await within_login_budget(
            request, store.charge_login(guess.account(), session::LoginGuess{guess.client, new_charge_id()}, now_ms));
        // No ChargedGuess has been inserted yet, so a request that could not be counted leaves
        // nothing to settle.
        if (!charged) co_return uncounted(request, charged.error());
        // The first charge that works after a failure clears the flag and reports the recovery;
        // later ones find it false and stay quiet.
        if (failing.exchange(false)) log::info(LOG_TARGET, "call", {}, "login throttle: attempts are counted again");
        guess.charge = *charged;
        // The store did not count this guess because the client itself must wait, so there is
        // nothing to take back. One second stands in when client_wait yields no wait, so the 429
        // still carries a Retry-After.
        if (!guess.charge.charged) {
            const auto wait = session::client_wait(guess.charge.client_failures, guess.charge.client_last_ms, now_ms);
            co_return throttled(request, realm, username, "client", wait.value_or(std::chrono::seconds(1)));
        }
        // Here the guess was counted, but the account is over its cap. A client known to the
        // account may go on; an unknown one is refused, and its charge is undone first because its
        // password was never checked.
        if (session::account_over_cap(guess.charge) && !guess.charge.known_client) {
            co_await take_back(request, guess);
            co_return throttled(request, realm, username, "account",
                                session::account_window_left(guess.charge, now_ms));
        }
        // Inserted only once the guess may be checked, so settle() finds no charge on a request
        // that was refused above.
        request.extensions.insert(std::move(guess));
        co_return std::nullopt;
    }

    // A failure is only logged: the answer to the client stays as it is, and the attempt may
    // remain counted.
    boost::asio::awaitable<void> take_back(http::Request& request, const ChargedGuess& guess) const {
        if (auto taken = co_await within_login_budget(
                request, store.take_back_login(guess.account(), guess.client, guess.charge));
            !taken) {
            log_failure("the attempt cannot be taken back", guess, taken.error());
        }
    }

    // A refused guess stays charged; a granted login ends the client's count; anything else
    // said nothing about the guess.
    boost::asio::awaitable<void> settle(http::Request& request) const {
        // Null when the request carried nothing to charge or the charge ended in a refusal; there
        // is nothing to settle then.
        const ChargedGuess* guess = request.extensions.get<ChargedGuess>();
        if (!guess) co_return;
        const LoginOutcome* outcome = request.extensions.get<LoginOutcome>();
        if (outcome && *outcome == LoginOutcome::refused) co_return;
        if (!outcome) co_return co_await take_back(request, *guess);
        // The clock is read again because the checks have run since the charge, and the success is
        // recorded at its own time.
        if (auto recorded = co_await within_login_budget(
                request, store.record_login_success(guess->account(), guess->client, clock()));
            !recorded) {
            log_failure("the login cannot be recorded", *guess, recorded.error());
        }
    }
};

AccountThrottle::AccountThrottle(session::SessionStore& store, LoginClock clock)
    : state_(std::make_shared<State>(store, std::move(clock))) {}

// Hands on the state's awaitable without being a coroutine itself: request, realm and the text
// behind username must stay alive until the caller has finished awaiting.
boost::asio::awaitable<std::optional<http::Response>> AccountThrottle::charge(http::Request& request,
                                                                             const Realm& realm,
                                                                             std::string_view username,
                                                                             AuthScheme scheme) const {
    return state_->charge(request, realm, username, scheme);
}

http::ChainLink AccountThrottle::middleware() const {
    // The captured pointer keeps the State alive after the AccountThrottle is gone. The lambda is
    // a coroutine, and its captures live in the closure rather than in the coroutine's frame, so
    // the closure must outlive each request running through it.
    auto throttle = [state = state_](http::Request& request,
                                     const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        const Realm* realm = request.extensions.get<Realm>();
        // Only a password that the next step will check is a guess.
        if (realm && realm->auth_params.username_password_params &&
            !request.extensions.contains<sentrel_client::models::AuthenticatedClientScheme>()) {
            // Without readable Basic credentials nothing is charged here and the request goes on
            // to the next step.
            if (const auto credentials = extract_basic_auth_credentials(request)) {
                if (auto answer = co_await state->charge(request, *realm, credentials->username,
                                                         AuthScheme::UsernamePassword)) {
                    co_return std::move(*answer);
                }
            }
        }
        // Settling must follow this call, since the steps behind it are the ones that set the
        // LoginOutcome.
        http::Response answer = co_await next(request);
        co_await state->settle(request);
        co_return answer;
    };
    return {"account_throttle", std::move(throttle), http::extension_types<Realm>(), {}};
}

}  // namespace sentrel::middleware
