/*
 * Logs server failures centrally: it lets the rest of the chain answer, then writes one line for a
 * status of 500 or above unless a step has marked the failure as logged. It sees only the failures
 * of steps that run behind it.
 */
#include "middleware/failure_log.hpp"

#include "http/request.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::failure_log";

void log_failure(const http::Request& request, const http::Response& response) {
    // A request that no route took is named by its path, which the fallback's line shows too.
    const std::string_view route = request.route.empty() ? std::string_view(request.path) : request.route;
    // Without a recorded cause the body sent to the client is logged instead.
    const std::string_view cause = response.cause.empty() ? response.payload() : std::string_view(response.cause);
    // 503 is logged as a warning, every other status that gets here as an error.
    const log::Level level = response.status == 503 ? log::Level::Warn : log::Level::Error;
    log::log(level, LOG_TARGET, "call", {{"route", route}, {"status", response.status}}, "request failed: {} {}",
             response.status, cause);
}

boost::asio::awaitable<http::Response> answer_logging_failures(http::Request& request, const http::Handler& next) {
    http::Response response = co_await next(request);
    // The marker is tested after next has answered, because the steps behind are the ones that set
    // it.
    if (response.status >= 500 && !request.extensions.contains<http::FailureLogged>()) log_failure(request, response);
    co_return response;
}

}  // namespace

http::Middleware failure_log() { return answer_logging_failures; }

}  // namespace sentrel::middleware
