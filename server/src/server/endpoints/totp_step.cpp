/*
 * Decides whether a username and password check may go on for a user with TOTP. The coroutine
 * totp_step asks the store whether the user is enrolled, charges the throttle, fetches the secret,
 * picks its parameters through enrolment_params, matches the code and lastly has the store accept
 * the matched step. An empty optional lets the caller continue; a response or an error ends the
 * check. Refusals leave through refuse_totp_code and store failures through login_store_failed, so
 * the two stay distinct for the caller.
 */
#include "server/endpoints/totp_step.hpp"

#include <fmt/format.h>

#include "middleware/login_budget.hpp"
#include "middleware/login_store_failure.hpp"
#include "middleware/account_throttle.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/login.hpp"
#include "totp/otpauth_params.hpp"
#include "totp/realm_totp_params.hpp"
#include "totp/totps.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {
using sentrel_client::models::Realm;

namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::totp_step";

using sentrel_client::codec::write_json;
using sentrel_client::error::AuthError;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthenticationResult;
using sentrel_client::models::LoginStep;

// Each refused code leaves through here, because the LoginOutcome::refused mark on the request and
// the warning in the log come with the answer; a 401 built elsewhere would lack both.
http::Response refuse_totp_code(http::Request& request, const Realm& realm, std::string_view username) {
    constexpr std::string_view reason = "Invalid TOTP code";
    request.extensions.insert(middleware::LoginOutcome::refused);
    log::warn(LOG_TARGET, "login",
              {{"event", "auth.login.failure"}, {"realm", realm.id}, {"username", username}, {"reason", reason},
               {"peer", request.peer_ip}},
              "login failed: invalid TOTP code");
    return http::Response::json(401, write_json(std::string(reason)));
}

// The enrolment's codes are those of the parameters its URL names, in whatever realm the user
// logs in; an enrolment stored without them keeps the login realm's settings (or the defaults).
std::expected<std::optional<totp::TotpParams>, AuthError> enrolment_params(const database::StoredTotpSecret& stored,
                                                                          const Realm& realm) {
    if (stored.auth_url) {
        // An error from reading the URL is returned at once and does not fall back to the realm;
        // only a URL that yields no parameters falls through to the next source.
        ASSIGN_OR_RETURN(auto named, totp::otpauth_url_params(*stored.auth_url));
        if (named) return named;
    }
    if (const auto& realm_params = realm.auth_params.totp_params) {
        ASSIGN_OR_RETURN(auto params, totp::realm_params_to_totp_params(*realm_params));
        return params;
    }
    return std::nullopt;
}

}  // namespace

// The reference parameters are not copied into the coroutine, so the objects behind them must live
// until it completes, across each suspension.
Answer<std::optional<http::Response>> totp_step(http::Request& request, database::TotpStore& totp_store,
                                                const middleware::AccountThrottle& throttle, const Realm& realm,
                                                const AuthenticatedClientScheme& client,
                                                const std::optional<std::string>& code, MissingTotpCode missing) {
    const std::string& username = client.username;
    const auto store_failed = [&](std::string_view what, const database::AuthDbError& error) {
        return std::unexpected(middleware::login_store_failed(request, middleware::FailedStore::credential, username,
                                                              fmt::format("{}: {}", what, error.message())));
    };
    const auto enabled = co_await middleware::within_login_budget(request, totp_store.is_totp_enabled(realm.id, username));
    if (!enabled) co_return store_failed("Failed to check TOTP status", enabled.error());
    // The store may also answer without a value; that counts as not enrolled, like false.
    if (!enabled->value_or(false)) co_return std::nullopt;
    // Settled before the throttle is charged, so a login that is merely asked for its code uses up
    // no guess.
    if (!code) {
        if (missing == MissingTotpCode::refuse) co_return refuse_totp_code(request, realm, username);
        co_return http::Response::json(200, write_json(AuthenticationResult{LoginStep::TotpRequired, std::nullopt}));
    }
    // A code is a guess of its own where no password was charged for it (a bearer login).
    if (auto refused = co_await throttle.charge(request, realm, username, client.auth_scheme)) co_return std::move(*refused);

    const auto secret = co_await middleware::within_login_budget(request, totp_store.get_totp_secret(realm.id, username));
    if (!secret) co_return store_failed("Failed to retrieve TOTP secret", secret.error());
    // Treated as a store failure and not as "no TOTP": passing here would let an enrolled user in
    // without a code.
    if (!*secret) {
        co_return std::unexpected(middleware::login_store_failed(request, middleware::FailedStore::credential, username,
                                                                 "TOTP is enabled but no secret is stored"));
    }

    CO_ASSIGN_OR_RETURN(const auto params, enrolment_params(**secret, realm));
    CO_ASSIGN_OR_RETURN(const auto totps, totp::Totps::from_secret((*secret)->secret, std::nullopt, username, params));
    // The step's number is kept, not just the fact of a match, because the store compares it with
    // the last one accepted: after step 100, the same code gives 100 again and is refused, while a
    // code of step 101 passes.
    CO_ASSIGN_OR_RETURN(const auto step, totps.matching_step(*code));
    if (!step) co_return refuse_totp_code(request, realm, username);
    // A code is taken once: a replay, or the same code racing on another connection or instance,
    // finds its step taken.
    const auto accepted = co_await middleware::within_login_budget(
        request, totp_store.accept_totp_step(realm.id, username, static_cast<std::int64_t>(*step)));
    // A store that could not answer is an error; a store that answered no means the step was
    // already used, which is refused like a wrong code.
    if (!accepted) co_return store_failed("Failed to record the TOTP step", accepted.error());
    if (!*accepted) co_return refuse_totp_code(request, realm, username);
    co_return std::nullopt;
}

}  // namespace sentrel::server::endpoints
