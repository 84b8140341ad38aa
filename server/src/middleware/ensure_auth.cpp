/*
 * Lets a request through only when its extensions hold an AuthenticatedClientScheme, and answers
 * 401 otherwise. The authenticators must therefore run before this link.
 */
#include "middleware/ensure_auth.hpp"

#include "middleware/refusals.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::ensure_auth";

boost::asio::awaitable<http::Response> ensure_authenticated(http::Request& request, const http::Handler& next) {
    // Only the presence of the marker counts; which scheme it names is not looked at.
    if (request.extensions.contains<sentrel_client::models::AuthenticatedClientScheme>()) {
        log::debug(LOG_TARGET, "call", {}, "Request already authenticated, skipping Ensure Auth middleware");
        co_return co_await next(request);
    }
    log::error(LOG_TARGET, "call", {}, "Authentication method configured, but no authentication provided");
    co_return plain_answer(401, "No authentication provided.");
}

}  // namespace

http::ChainLink ensure_auth() {
    // The function keeps no state, so it serves as the link's handler directly, without a lambda.
    return {"ensure_auth", ensure_authenticated,
            http::extension_types<sentrel_client::models::AuthenticatedClientScheme>(), {}};
}

}  // namespace sentrel::middleware
