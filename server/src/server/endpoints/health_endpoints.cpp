/*
 * Answers liveness with a fixed body and readiness from a fresh check of the Readiness object, all
 * marked no-store so that a cache cannot repeat an outdated state.
 */
#include "server/endpoints/health_endpoints.hpp"

#include <string>

#include "server/endpoints/readiness.hpp"

namespace sentrel::server::endpoints {
namespace {

http::Response uncached(unsigned status, std::string body) {
    auto answer = http::Response::json(status, std::move(body));
    answer.headers.set("Cache-Control", "no-store");
    return answer;
}

}  // namespace

boost::asio::awaitable<http::Response> HealthEndpoints::health(http::Request&) {
    co_return uncached(200, R"({"status":"ok"})");
}

boost::asio::awaitable<http::Response> HealthEndpoints::ready(http::Request&) const {
    const ReadinessState state = co_await readiness.check();
    // Tested before ready(), so a draining server answers 503 even while its stores respond.
    if (state.draining) co_return uncached(503, R"({"status":"draining"})");
    if (state.ready()) co_return uncached(200, R"({"status":"ready"})");
    std::string body = R"({"status":"unavailable","failing":[)";
    // Names are written without JSON escaping and must not need any.
    for (std::size_t i = 0; i < state.failing.size(); ++i) {
        if (i > 0) body += ',';
        body += '"';
        body += state.failing[i];
        body += '"';
    }
    body += "]}";
    co_return uncached(503, std::move(body));
}

}  // namespace sentrel::server::endpoints
