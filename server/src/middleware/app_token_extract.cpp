/*
 * Admits a request by its app token: the header value is hashed, the digest is looked up in the
 * store, and the record's end is compared with the current time. Only the digest goes to the
 * store, never the token itself. A live token's data is attached as AppTokenClaims before the next
 * handler runs; every other path ends with a 403 or a 500.
 */
#include "middleware/app_token_extract.hpp"

#include "database/app_token_life.hpp"
#include "middleware/header_text.hpp"
#include "middleware/refusals.hpp"
#include "session/session_time.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::app_token_extract";

boost::asio::awaitable<http::Response> authenticate(http::Request& request, database::AppTokenStore& app_token_store,
                                                    std::uint64_t max_ttl_secs, const http::Handler& next) {
    // Empty for an absent header and for one with unacceptable bytes; both get the answer for a
    // missing header.
    const auto digest = extract_app_token_hash(request);
    if (!digest) {
        log::trace(LOG_TARGET, "call", {}, "AppTokenExtract: missing X-Vault-Token header");
        co_return errors_answer(403, {sentrel_client::error::AuthError::Forbidden("missing X-Vault-Token header").message()});
    }
    const auto token = co_await app_token_store.lookup_app_token(*digest);
    if (!token) {
        log::error(LOG_TARGET, "call", {}, "AppTokenExtract: database error during token lookup: {}",
                   token.error().message());
        // The failure has just been logged with its cause; the marker keeps the failure_log
        // middleware from logging this 500 a second time.
        request.extensions.insert(http::FailureLogged{});
        co_return http::Response::text(500, "authentication service error");
    }
    const std::int64_t now = session::unix_now();
    // Zero stands for a missing token as well as for one that never ends, which is why the test
    // below looks at *token separately.
    const std::int64_t end = *token ? database::app_token_end(**token, max_ttl_secs) : 0;
    // The end itself no longer counts as live: at now = 1000 a token ending at 1000 is refused and
    // one ending at 1001 passes. Unknown and expired tokens get the same answer.
    if (!*token || (end != 0 && end <= now)) {
        log::trace(LOG_TARGET, "call", {}, "AppTokenExtract: token not found or expired");
        co_return errors_answer(403, {"permission denied"});
    }
    // Uses the same now as the expiry test, so the seconds left belong to the instant at which the
    // token was found live.
    request.extensions.insert(AppTokenClaims::from_db(**token, now, max_ttl_secs));
    co_return co_await next(request);
}

}  // namespace

// Copies the fields out of the record, so the claims do not depend on the lookup result staying
// alive.
AppTokenClaims AppTokenClaims::from_db(const database::AppToken& token, std::int64_t now, std::uint64_t max_ttl_secs) {
    return AppTokenClaims{token.token_hash, token.entity, token.policies,
                          database::app_token_seconds_left(token, now, max_ttl_secs), token.renewable};
}

std::optional<crypto::Sha256Digest> extract_app_token_hash(const http::Request& request) {
    const auto value = request.header("X-Vault-Token");
    if (!value || !is_plain_header_value(*value)) return std::nullopt;
    return crypto::sha256(*value);
}

http::ChainLink app_token_extract(database::AppTokenStore& app_token_store, std::uint64_t max_ttl_secs) {
    // The store is held by reference and must outlive the link; the longest life is copied and
    // stays fixed for it.
    auto extract = [&app_token_store, max_ttl_secs](http::Request& request, const http::Handler& next) {
        return authenticate(request, app_token_store, max_ttl_secs, next);
    };
    return {"app_token_extract", std::move(extract), {}, http::extension_types<AppTokenClaims>()};
}

}  // namespace sentrel::middleware
