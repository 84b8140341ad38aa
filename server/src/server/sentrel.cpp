#include "server/sentrel.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "database/factory.hpp"
#include "middleware/jwt/jwks.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/error/helpers.hpp"
#include "server/dev_seed.hpp"
#include "server/http_server.hpp"
#include "server/instrumented_stores.hpp"
#include "server/metrics_listener.hpp"
#include "server/parameters/records.hpp"
#include "server/readiness.hpp"
#include "server/text_file.hpp"
#include "session/factory.hpp"
#include "session/jwks.hpp"
#include "session/token_config.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";

using parameters::DatabaseBackend;
using sentrel_client::error::AuthResultHelper;
using parameters::DatabaseParams;

// The credential store when the configuration names none: one SQLite file beside the server.
DatabaseParams built_in_database_params() {
    return DatabaseParams{.backend = DatabaseBackend::SQLite,
                          .connection_url = "sqlite::sentrel.db",
                          .max_connections = 5,
                          .min_connections = 1,
                          .connect_timeout_secs = 5,
                          .idle_timeout_secs = 300,
                          .auto_init_schema = true};
}

constexpr std::uint64_t default_cleanup_interval_seconds = 60;

struct PreparedSentrel {
    HttpServer server;
    std::optional<session::StaleSessionCollectorHandle> collector;
    std::optional<HttpServer> metrics_listener;
};

std::string_view backend_label(DatabaseBackend backend) {
    return sentrel_client::codec::Enumeration<DatabaseBackend>::texts[static_cast<std::size_t>(backend)];
}

// The session key set is published from the verification key's own file.
std::expected<session::JwksData, AuthError> session_jwks(const ServerParams& params) {
    const std::string& path = params.session_jwt_params ? params.session_jwt_params->jwt_ec_public_key
                                                        : params.tls_params->server_certificate;
    ASSIGN_OR_RETURN(const std::string pem, read_text_file(path), [&](const std::string& error) {
        return AuthError::Init(fmt::format("Failed to read JWT public key PEM for JWKS ({}): {}", path, error));
    });
    ASSIGN_OR_RETURN(session::JwksData jwks, session::build_jwks_from_pem(pem), [](const AuthError& error) {
        return AuthError::Init(fmt::format("Failed to build JWKS: {}", error.message()));
    });
    return jwks;
}

// Certificate tokens need both keys; a key configured alone is dropped.
std::expected<std::shared_ptr<const session::JwtTokenConfig>, AuthError> certificate_token(const ServerParams& params) {
    // Moving the keys out of the optionals through the macro trips a false -Wmaybe-uninitialized
    // of GCC 12.
    auto encoding = params.get_certificate_encoding_key();
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    auto decoding = params.get_certificate_decoding_key();
    if (!decoding) return std::unexpected(std::move(decoding.error()));
    if (!*encoding || !*decoding) return nullptr;
    return std::make_shared<const session::JwtTokenConfig>(
        session::JwtTokenConfig{.encoding_key = std::move(**encoding), .decoding_key = std::move(**decoding)});
}

// Builds the stores, keys and server from the configuration, stopping at the first failure.
boost::asio::awaitable<std::expected<PreparedSentrel, AuthError>> prepare_sentrel(
    std::shared_ptr<const ServerParams> params) {
    const std::string bind_address = fmt::format("{}:{}", params->host_name, params->host_port);
    const DatabaseParams database_params = params->database_params.value_or(built_in_database_params());

    CO_ASSIGN_OR_RETURN(std::shared_ptr<Database> database, co_await create_database(database_params),
                        to_auth_error);

    if (params->dev_seed) {
        CO_RETURN_IF_ERROR(co_await seed_dev_realm_admin(*database, *params->dev_seed));
    }

    const std::uint64_t cleanup_interval = params->stale_session_collector_config
                                               ? params->stale_session_collector_config->cleanup_interval_seconds
                                               : default_cleanup_interval_seconds;
    CO_ASSIGN_OR_RETURN(auto sessions, co_await session::create_session_store_with_collector(
                                           params->sessions_store_params.value_or(database_params), cleanup_interval));

    // The key cache's cleanup task runs on the runtime until the process ends.
    auto jwks_manager = middleware::jwt::JwksManager::create(params->proxy_params,
                                                             co_await boost::asio::this_coro::executor);

    CO_ASSIGN_OR_RETURN(auto encoding_key, params->get_jwt_encoding_key());
    CO_ASSIGN_OR_RETURN(auto decoding_key, params->get_jwt_decoding_key());
    auto session_token = std::make_shared<const session::JwtTokenConfig>(
        session::JwtTokenConfig{.encoding_key = std::move(encoding_key), .decoding_key = std::move(decoding_key)});

    CO_ASSIGN_OR_RETURN(auto published_session_keys, session_jwks(*params));
    CO_ASSIGN_OR_RETURN(auto certificate_keys, certificate_token(*params));
    CO_ASSIGN_OR_RETURN(auto published_certificate_keys, session::build_certificate_jwks(params->certificate_jwt_params));

    std::optional<HttpServer> metrics_listener;
    std::shared_ptr<session::SessionStore> session_store = sessions.store;
    if (params->metrics) {
        const DatabaseParams& session_params = params->sessions_store_params.value_or(database_params);
        database = instrumented(std::move(database), backend_label(database_params.backend));
        session_store = instrumented(std::move(session_store), backend_label(session_params.backend));
        CO_ASSIGN_OR_RETURN(HttpServer listener, start_metrics_listener(params->metrics->listen));
        metrics_listener.emplace(std::move(listener));
    }
    auto readiness = Readiness::create(database, session_store, co_await boost::asio::this_coro::executor);
    const bool count_requests = params->metrics.has_value();

    AppShared shared{
        .params = std::move(params),
        .database = std::move(database),
        .session_store = std::move(session_store),
        .jwks_manager = std::move(jwks_manager),
        .session_token = std::move(session_token),
        .session_jwks = std::make_shared<const session::JwksData>(std::move(published_session_keys)),
        .certificate_token = std::move(certificate_keys),
        .certificate_jwks = published_certificate_keys
                                ? std::make_shared<const session::JwksData>(std::move(*published_certificate_keys))
                                : nullptr,
        .readiness = std::move(readiness),
        .count_requests = count_requests};
    CO_ASSIGN_OR_RETURN(HttpServer server, start_http_server(std::move(shared), bind_address));
    co_return PreparedSentrel{std::move(server), std::move(sessions.collector), std::move(metrics_listener)};
}

}  // namespace

boost::asio::awaitable<std::expected<void, AuthError>> start_sentrel(std::shared_ptr<const ServerParams> params,
                                                                    std::optional<ServerHandleSender> handle_sender) {
    log::info(LOG_TARGET, "start_sentrel", {}, "Authentication Server configuration: {}",
              log::Preformatted{parameters::debug_form(*params)});
    CO_ASSIGN_OR_RETURN(PreparedSentrel prepared, co_await prepare_sentrel(std::move(params)));
    if (handle_sender) {
        log::info(LOG_TARGET, "start_sentrel", {}, "Sending the server handle to the caller...");
        // On failure `prepared` goes, and with it the server and the collector handle.
        CO_RETURN_IF_ERROR(AuthResultHelper::context(handle_sender->send(prepared.server.handle()),
                                                     "failed to send server handle"));
    }
    log::info(LOG_TARGET, "start_sentrel", {}, "Starting the HTTPS Auth auth server...");
    co_return co_await prepared.server.wait();
}

}  // namespace sentrel::server
