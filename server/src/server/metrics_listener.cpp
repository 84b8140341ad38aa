/*
 * Runs a small HTTP server of its own for the process's metrics. start_metrics_listener gives the
 * server a factory that builds an app with one route and a fallback, binds the address, and starts
 * serving only once the bind has succeeded. The returned RunningServer then holds the server.
 */
#include "server/metrics_listener.hpp"

#include <memory>

#include <fmt/format.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::metrics_listener";

boost::asio::awaitable<http::Response> scrape(http::Request&) {
    co_return http::Response::with_body(200, metrics::exposition_content_type, metrics::registry().scrape());
}

boost::asio::awaitable<http::Response> not_found(http::Request&) {
    co_return http::Response::text(404, "Not Found: the metrics are at /metrics");
}

std::shared_ptr<const http::App> build_metrics_app() {
    auto app = std::make_shared<http::App>();
    // The scope carries the whole path and the route adds an empty one, so the scrape answers at
    // /metrics itself.
    app->scope("/metrics").route({"GET"}, "", scrape);
    app->set_fallback(not_found);
    return app;
}

}  // namespace

std::expected<RunningServer, sentrel_client::error::AuthError> start_metrics_listener(std::string_view address) {
    http::ServerSettings settings;
    settings.workers = 1;
    settings.max_body_bytes = 0;
    auto server = std::make_shared<http::Server>(build_metrics_app, settings);
    // A set error code means failure; the server is then released without having been started.
    if (const auto error = server->bind(address)) {
        return std::unexpected(sentrel_client::error::AuthError::Init(
            fmt::format("Failed binding the metrics listener on {}: {}", address, error.message())));
    }
    server->start();
    log::info(LOG_TARGET, "start_metrics_listener", {}, "Serving metrics on http://{}/metrics", address);
    return RunningServer(std::move(server));
}

}  // namespace sentrel::server
