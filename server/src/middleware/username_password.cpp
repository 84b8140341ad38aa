/*
 * Authenticates requests by Basic credentials against the user store of their realm. authenticate
 * lets a request pass untouched when it is already authenticated, has no readable Basic header, or
 * has no realm that offers this scheme. Otherwise checked_credential loads the user and verifies
 * the password on the hashing pool, and the kind of its error selects the answer. On success the
 * client's identity and the checked credential go into the request's extensions before the rest of
 * the chain runs, so the realm step has to come earlier in the chain.
 */
#include "middleware/username_password.hpp"

#include <algorithm>

#include "crypto/encoding.hpp"
#include "database/passwords.hpp"
#include "middleware/header_text.hpp"
#include "middleware/login_budget.hpp"
#include "middleware/login_store_failure.hpp"
#include "middleware/account_throttle.hpp"
#include "middleware/refusals.hpp"
#include "sentrel_client/codec/utf8.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
using sentrel_client::models::Realm;

namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::username_password";

using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::UserPass;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The scheme is compared without regard to ASCII case and includes its trailing space, so "BASIC
// abc" passes and "Basic" alone does not. A match guarantees at least six characters, which the
// substr(6) in extract_basic_auth_credentials relies on.
bool starts_with_basic_scheme(std::string_view value) {
    constexpr std::string_view scheme = "basic ";
    return value.size() >= scheme.size() && std::ranges::equal(value.substr(0, scheme.size()), scheme,
                                                                [](char a, char b) {
                                                                    return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                                                                });
}

// Not a refusal: the password could not be checked (the server is short of memory), which
// clients and alerting must not take for a wrong password.
http::Response answer_check_unavailable(http::Request& request, const Realm& realm, std::string_view username,
                                        const database::AuthDbError& error) {
    log::error(LOG_TARGET, "call",
               {{"event", "auth.login.error"}, {"realm", realm.id}, {"username", username},
                {"reason", error.message()}, {"peer", request.peer_ip}},
               "login not checked: the password hash cannot be computed now");
    request.extensions.insert(http::FailureLogged{});
    return http::Response::from_error(database::to_auth_error(error));
}

// The credential the password was checked against, or the refusal: an unknown user name costs
// a dummy verification like a wrong password, and a check that cannot run is no refusal.
boost::asio::awaitable<std::expected<UserPass, database::AuthDbError>> checked_credential(
    http::Request& request, database::UserPassStore& userpass_store, runtime::BlockingPool& hashing,
    std::string_view realm_id, std::string_view username, std::string_view password) {
    // Two layers again: an outer error is a failure of the store or the time limit, while an empty
    // inner value is a user name that does not exist.
    auto stored = co_await within_login_budget(request, userpass_store.get_userpass_with_password(realm_id, username));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) {
        // The hash is computed although its result cannot matter, so that the response time does
        // not tell whether the user name exists.
        const auto spent = co_await database::spend_dummy_verification(hashing, password);
        if (!spent) co_return std::unexpected(database::AuthDbError::Unavailable(spent.error().text()));
        co_return std::unexpected(database::AuthDbError::InvalidCredentials());
    }
    // Why a password failed (a mismatch, an unreadable stored string) stays inside the store.
    // The hashing counts against the login's budget, whose end it is awaited until.
    LoginBudget* const budget = request.extensions.get<LoginBudget>();
    // The outer optional tells whether the check finished in time, the inner value what it found.
    // Keeping them apart stops a timeout from being taken for a wrong password.
    std::optional<std::expected<void, sentrel_client::error::AuthError>> checked;
    if (budget && budget->end()) {
        checked = co_await database::verify_password_argon2_by(hashing, (*stored)->password_hash, password, *budget->end());
    } else {
        checked = co_await database::verify_password_argon2(hashing, (*stored)->password_hash, password);
    }
    if (!checked) {
        // Using budget without a null test relies on the branch without a time limit having filled
        // checked, so that only the branch with a budget can lead here.
        budget->spend();
        // A Query error is neither Unavailable nor InvalidCredentials, so authenticate answers it
        // as a failed credential store and no failed login is counted against the account.
        co_return std::unexpected(database::AuthDbError::Query(
            "the password was not checked before the login's store operations ran out of time"));
    }
    const auto& verified = *checked;
    if (!verified) {
        // This kind means that the hash could not be computed, which says nothing about the
        // password. The other kinds fall through to InvalidCredentials, so the caller cannot tell
        // a mismatch from a stored string that cannot be read.
        if (verified.error().kind() == sentrel_client::error::AuthError::Kind::ServiceUnavailable) {
            co_return std::unexpected(database::AuthDbError::Unavailable(verified.error().text()));
        }
        co_return std::unexpected(database::AuthDbError::InvalidCredentials());
    }
    co_return std::move(**stored);
}

boost::asio::awaitable<http::Response> authenticate(http::Request& request, database::UserPassStore& userpass_store,
                                                    runtime::BlockingPool& hashing,
                                                    ExpiredPasswords expired, const http::Handler& next) {
    // An earlier step in the chain has already identified the client, so the Basic header is not
    // even parsed.
    if (request.extensions.contains<AuthenticatedClientScheme>()) {
        log::debug(LOG_TARGET, "call", {}, "UsernamePassword: An authenticated user was found; skipping authentication");
        co_return co_await next(request);
    }
    auto credentials = extract_basic_auth_credentials(request);
    // A missing or malformed header is not refused here. The request goes on unauthenticated, and
    // what follows in the chain has to deal with that.
    if (!credentials) {
        log::debug(LOG_TARGET, "call", {}, "UsernamePassword: No Basic Authorization header found, passing through");
        co_return co_await next(request);
    }
    const Realm* realm = request.extensions.get<Realm>();
    if (!realm) {
        log::debug(LOG_TARGET, "call", {}, "UsernamePassword: No realm found in request extensions; cannot authenticate");
        co_return co_await next(request);
    }
    const auto& realm_params = realm->auth_params.username_password_params;
    if (!realm_params) {
        log::debug(LOG_TARGET, "call", {},
                   "UsernamePassword: Realm '{}' does not provide username/password authentication", realm->id);
        co_return co_await next(request);
    }

    // The password is passed as a view into credentials, which stays alive in this coroutine's
    // frame until the check has been awaited.
    auto checked = co_await checked_credential(request, userpass_store, hashing, realm->id, credentials->username, credentials->password.view());
    // The clear password is dropped as soon as the check is over, so it is not held while the rest
    // of the chain runs. The code below needs only the user name.
    credentials->password = crypto::SecretBuffer();
    // The error kinds are taken one by one: a hash that cannot be computed, then wrong
    // credentials, which alone set LoginOutcome::refused, and last anything else as a store
    // failure.
    if (!checked && checked.error().kind() == database::AuthDbError::Kind::Unavailable) {
        co_return answer_check_unavailable(request, *realm, credentials->username, checked.error());
    }
    if (!checked && checked.error().kind() == database::AuthDbError::Kind::InvalidCredentials) {
        // Must be set before returning, because login_throttle reads it once this answer comes
        // back and counts a failed login from it.
        request.extensions.insert(LoginOutcome::refused);
        co_return refuse_login(request, *realm, credentials->username, checked.error().message());
    }
    if (!checked) {
        co_return http::Response::from_error(
            login_store_failed(request, FailedStore::credential, credentials->username, checked.error().message()));
    }
    // Expiry is looked at only after the password has been verified, so "Password expired" is told
    // only to a client that knows the password. The realm's setting or the accepted mode of this
    // middleware lets such a login go on.
    if (!checked->change_password) {
        log::debug(LOG_TARGET, "call", {}, "UsernamePassword: successfully authenticated user: {}", credentials->username);
    } else if (realm_params->allow_expired_passwords || expired == ExpiredPasswords::accepted) {
        log::debug(LOG_TARGET, "call", {}, "UsernamePassword: successfully authenticated client: {}",
                   credentials->username);
    } else {
        log::debug(LOG_TARGET, "call", {}, "UsernamePassword: password expired for client: {}", credentials->username);
        // No LoginOutcome is set on this path, so the account's count of failures is neither
        // raised nor cleared.
        co_return plain_answer(403, "Password expired");
    }
    // The user name is moved out here, so nothing after this line may read it from credentials.
    request.extensions.insert(AuthenticatedClientScheme{std::move(credentials->username),
                                                        sentrel_client::models::AuthScheme::UsernamePassword});
    request.extensions.insert(CheckedCredential{std::move(*checked)});
    co_return co_await next(request);
}

}  // namespace

// The reason goes to the log alone. The client gets the same 401 text for an unknown user name and
// for a wrong password.
http::Response refuse_login(const http::Request& request, const Realm& realm, std::string_view username,
                            std::string_view reason) {
    log::warn(LOG_TARGET, "call",
              {{"event", "auth.login.failure"}, {"realm", realm.id}, {"username", username},
               {"reason", reason}, {"peer", request.peer_ip}},
              "login failed: invalid credentials");
    return plain_answer(401, "Authentication service error");
}

// Gives nothing for a header that is absent or malformed at any step, without telling which. The
// login throttle calls this as well, so the account it counts is the one whose password is checked
// here.
std::optional<BasicCredentials> extract_basic_auth_credentials(const http::Request& request) {
    const auto value = request.header("Authorization");
    if (!value || !is_plain_header_value(*value) || !starts_with_basic_scheme(*value)) return std::nullopt;
    const std::string_view encoded = trim_blanks(value->substr(6));

    // Decodes straight into a secret buffer sized for the largest possible result and then cuts it
    // to the bytes written, so the password does not pass through an ordinary string.
    crypto::SecretBuffer decoded(crypto::base64_max_decoded_size(encoded.size()));
    const auto written = crypto::decode_base64_into(encoded, crypto::Base64Variant::Standard, decoded.data());
    if (!written) return std::nullopt;
    decoded.truncate(*written);
    const std::string_view text = decoded.view();
    // Covers the name and the password together, so a user name that reaches the logs and the
    // store is valid UTF-8.
    if (!sentrel_client::codec::is_valid_utf8(text)) return std::nullopt;

    // The first colon splits the text, so "ann:a:b" gives the user ann with the password "a:b". An
    // empty name (":x") is rejected, while an empty password ("ann:") is let through to the check.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return BasicCredentials{std::string(text.substr(0, colon)), crypto::SecretBuffer(text.substr(colon + 1))};
}

http::ChainLink username_password_auth(database::UserPassStore& userpass_store, runtime::BlockingPool& hashing,
                                        ExpiredPasswords expired) {
    // The store and the hashing pool are captured by reference and must outlive the chain that
    // holds this closure.
    auto check = [&userpass_store, &hashing, expired](http::Request& request, const http::Handler& next) {
        log::trace(LOG_TARGET, "call", {}, "UsernamePassword Middleware: Processing incoming request for authentication");
        return authenticate(request, userpass_store, hashing, expired, next);
    };
    // The first list holds Realm, which authenticate looks up. The second holds the types it may
    // insert: LoginOutcome when it refuses, the other two when it succeeds. Keep both in step with
    // that function.
    return {"username_password_auth", std::move(check), http::extension_types<Realm>(),
            http::extension_types<AuthenticatedClientScheme, CheckedCredential, LoginOutcome>()};
}

}  // namespace sentrel::middleware
