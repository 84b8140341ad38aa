#include "middleware/app_token_extract.hpp"

#include <chrono>

#include "middleware/header_text.hpp"
#include "middleware/refusals.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::app_token_extract";

boost::asio::awaitable<http::Response> authenticate(http::Request& request, database::Database& database,
                                                    const http::Handler& next) {
    const auto digest = extract_app_token_hash(request);
    if (!digest) {
        log::trace(LOG_TARGET, "call", {}, "AppTokenExtract: missing X-Vault-Token header");
        co_return errors_answer(403, {sentrel_client::error::AuthError::Forbidden("missing X-Vault-Token header").message()});
    }
    const auto token = co_await database.lookup_app_token(*digest);
    if (!token) {
        log::error(LOG_TARGET, "call", {}, "AppTokenExtract: database error during token lookup: {}",
                   token.error().message());
        request.extensions.insert(http::FailureLogged{});
        co_return http::Response::text(500, "authentication service error");
    }
    if (!*token) {
        log::trace(LOG_TARGET, "call", {}, "AppTokenExtract: token not found or expired");
        co_return errors_answer(403, {"permission denied"});
    }
    request.extensions.insert(AppTokenClaims::from_db(**token));
    co_return co_await next(request);
}

}  // namespace

AppTokenClaims AppTokenClaims::from_db(const database::AppToken& token) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return from_db(token, now.count());
}

AppTokenClaims AppTokenClaims::from_db(const database::AppToken& token, std::int64_t now) {
    std::int64_t ttl = token.lease_duration_secs;
    if (token.expiry != 0) ttl = token.expiry > now ? token.expiry - now : 0;
    return AppTokenClaims{token.token_hash, token.entity, token.policies, ttl, token.renewable};
}

std::optional<crypto::Sha256Digest> extract_app_token_hash(const http::Request& request) {
    const auto value = request.header("X-Vault-Token");
    if (!value || !is_plain_header_value(*value)) return std::nullopt;
    return crypto::sha256(*value);
}

http::Middleware app_token_extract(database::Database& database) {
    return [&database](http::Request& request, const http::Handler& next) {
        return authenticate(request, database, next);
    };
}

}  // namespace sentrel::middleware
