/*
 * Builds the main HTTP server from the shared parameters and wraps it in a RunningServer, through
 * which callers wait for it or stop it. start_http_server fills the settings, applies the
 * environment overrides, creates the server with an app factory, binds it, logs the address and
 * starts it. A failure in the settings or in binding returns an error before the start.
 */
#include "server/running_server.hpp"

#include <charconv>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "http/server.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "tls/acceptor.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server {

namespace log = vantor_logger;
using sentrel_client::error::AuthError;

namespace {
// These are steps of server preparation and log as such.
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";
constexpr std::string_view FN_NAME = "prepare_sentrel";

AuthError bind_failure(std::string_view context, const std::error_code& error) {
    return AuthError::Init(fmt::format("{}: {}", context, error.message()));
}

std::expected<void, AuthError> bind_listener(http::Server& server, const config::ServerParams& params,
                                             std::string_view bind_address) {
    if (!params.tls_params) {
        log::info(LOG_TARGET, FN_NAME, {}, "TLS disabled — binding plain HTTP (dev mode only)");
        if (const auto error = server.bind(bind_address)) return std::unexpected(bind_failure("Failed binding plain HTTP", error));
        return {};
    }
    server.set_connection_hook(&tls::extract_openssl_peer_certificate);
    // The acceptor is built before the address is bound, so unusable TLS settings fail without
    // taking the port; its error is passed on unchanged.
    ASSIGN_OR_RETURN(auto acceptor, tls::create_openssl_acceptor(*params.tls_params));
    if (const auto error = server.bind_tls(bind_address, std::move(acceptor)))
        return std::unexpected(bind_failure("Failed binding the OpenSSL TLS connector", error));
    return {};
}

// Tests shorten the HTTP deadlines and budgets through these variables; production never sets them.
void apply_test_overrides(http::ServerSettings& settings) {
    const auto read = [](const char* name, auto& setting) {
        const char* text = std::getenv(name);
        if (!text) return;
        std::uint64_t value = 0;
        const std::string_view digits(text);
        // Digits must run to the end of the text: "5" sets 5, while "5s" stops at the s and leaves
        // the setting as it was.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ptr != digits.data() + digits.size())
            return;
        using Setting = std::remove_reference_t<decltype(setting)>;
        // The type comes from the field, so one lambda serves the durations and the byte budget; a
        // duration takes a bare number only by explicit conversion.
        setting = Setting(value);
    };
    read("SENTREL_TEST_REQUEST_HEAD_TIMEOUT_SECS", settings.request_head_timeout);
    read("SENTREL_TEST_BODY_TIMEOUT_SECS", settings.body_timeout);
    read("SENTREL_TEST_BODY_BUDGET_BYTES", settings.body_budget_bytes);
    read("SENTREL_TEST_BODY_BUDGET_WAIT_SECS", settings.body_budget_wait);
}

// The configured host with the port that was bound (the one the system chose for port 0).
void log_listening(const http::Server& server, const config::ServerParams& params) {
    const auto endpoints = server.local_endpoints();
    // Without this check, front() below would be called on an empty list.
    if (endpoints.empty()) return;
    // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 8443 is
    // logged as [::1]:8443, while "[::1]" and "localhost" stay as they are.
    const bool bare_ipv6 = params.host_name.find(':') != std::string::npos && !params.host_name.starts_with('[');
    log::info(LOG_TARGET, FN_NAME, {}, "Listening on {}://{}{}{}:{}", params.tls_params ? "https" : "http",
              bare_ipv6 ? "[" : "", params.host_name, bare_ipv6 ? "]" : "", endpoints.front().port());
}

}  // namespace

RunningServer::RunningServer(std::shared_ptr<http::Server> server) : server_(std::move(server)) {}
RunningServer::~RunningServer() = default;
// Declaring only the move constructor leaves the class without copying or assignment.
RunningServer::RunningServer(RunningServer&&) noexcept = default;

// The body runs only once the result is awaited, so this object must still exist and still hold
// its server at that point.
boost::asio::awaitable<std::expected<void, AuthError>> RunningServer::wait() {
    const std::error_code error = co_await server_->wait();
    if (error) co_return std::unexpected(AuthError::Unexpected(error.message()));
    co_return std::expected<void, AuthError>{};
}

void RunningServer::stop(bool graceful) { server_->stop(graceful); }

std::expected<RunningServer, AuthError> start_http_server(AppShared shared, std::string_view bind_address,
                                                         base::IpNetworks trusted_proxies) {
    // Taken out first, because shared is moved into the factory below while the parameters are
    // still needed for binding and logging.
    const auto params = shared.params;
    http::ServerSettings settings;
    settings.keep_alive = std::chrono::seconds(120);
    settings.request_head_timeout = std::chrono::seconds(10);
    // A minimum of 100 bytes with an interval of 0 seconds is refused; with a minimum of 0, an
    // interval of 0 is accepted.
    if (params->min_request_body_bytes > 0 && params->min_request_body_interval_secs == 0)
        return std::unexpected(AuthError::Init("min_request_body_interval_secs must be at least 1 while "
                                               "min_request_body_bytes is set"));
    settings.min_body_bytes = params->min_request_body_bytes;
    settings.min_body_interval = std::chrono::seconds(params->min_request_body_interval_secs);
    settings.max_connections_per_peer = params->max_connections_per_peer;
    settings.trusted_proxies = std::move(trusted_proxies);
    // Needs both TLS and a positive age: 3600 gives "max-age=3600", while 0 or plain HTTP leaves
    // the setting untouched.
    if (params->tls_params && params->hsts_max_age_secs > 0) {
        settings.strict_transport_security = "max-age=" + std::to_string(params->hsts_max_age_secs);
    }
    // Comes after the configured values, which would otherwise overwrite the overrides, and before
    // the server receives the settings.
    apply_test_overrides(settings);
    // The factory owns the shared state and passes it to build_app at each call.
    auto server = std::make_unique<http::Server>([shared = std::move(shared)] { return build_app(shared); }, settings);

    RETURN_IF_ERROR(bind_listener(*server, *params, bind_address));
    // Must follow the bind, since the port is read from the bound endpoints.
    log_listening(*server, *params);

    log::debug(LOG_TARGET, FN_NAME, {}, "Starting Authentication Server on {} ", bind_address);
    server->start();
    // The unique pointer becomes the shared one that RunningServer holds and that handle() passes
    // on.
    return RunningServer(std::move(server));
}

}  // namespace sentrel::server
