/*
 * Turns a configuration that has been read into open stores, token keys and a running server, and
 * does the maintenance work on the same stores. start_sentrel passes the configuration to
 * prepare_sentrel, which opens the credential store, then the session store, loads the keys and
 * moves them all into the AppShared that the HTTP server starts with; start_sentrel then waits for
 * that server to end. check_sentrel opens the same stores read-only and starts nothing. Serving,
 * checking, backup and copying share two fallbacks: without a configured credential store the
 * built-in SQLite file is used, and without a session store the sessions go into the credential
 * store's database.
 */
#include "server/sentrel.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ip_networks.hpp"
#include "config/records.hpp"
#include "metrics/otlp_families.hpp"
#include "metrics/registry.hpp"
#include "middleware/jwt/jwks_manager.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/error/helpers.hpp"
#include "server/dev_seed.hpp"
#include "server/endpoints/readiness.hpp"
#include "server/metrics_listener.hpp"
#include "server/running_server.hpp"
#include "server/stores/backup.hpp"
#include "server/stores/database_factory.hpp"
#include "server/stores/first_start.hpp"
#include "server/stores/instrumented_stores.hpp"
#include "server/stores/pool_settings.hpp"
#include "server/stores/session_store_factory.hpp"
#include "server/stores/store_copy.hpp"
#include "server/token_keys.hpp"
#include "vantor_logger/logger.hpp"
#include "vantor_logger/otlp.hpp"
#include "vantor_logger/trace_context.hpp"

namespace sentrel::server {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::sentrel";

using config::DatabaseBackend;
using sentrel_client::error::AuthResultHelper;
using config::DatabaseParams;

// The credential store when the configuration names none: one SQLite file beside the server.
DatabaseParams built_in_database_params() {
    return DatabaseParams{.backend = DatabaseBackend::SQLite,
                          .connection_url = "sqlite::sentrel.db",
                          .max_connections = 5,
                          .min_connections = 1,
                          .connect_timeout_secs = 5,
                          .idle_timeout_secs = 300,
                          .auto_init_schema = true,
                          .operation_timeout_secs = 10};
}

// A configuration without a collector section still gets its stale sessions collected, at this
// interval; the check and the store-opening helpers pass 0 instead, to have no collector.
constexpr std::uint64_t default_cleanup_interval_seconds = 60;

// Owns what must live as long as the server: start_sentrel keeps it in its coroutine frame until
// wait() returns. Members are destroyed in reverse order, so the metrics listener goes first, then
// the collector handle, and the server last.
struct PreparedSentrel {
    RunningServer server;
    std::optional<session::StaleSessionCollectorHandle> collector;
    std::optional<RunningServer> metrics_listener;
};

std::string_view backend_label(DatabaseBackend backend) {
    // The text is found by the enumerator's numeric value, so the order of `texts` must stay the
    // order of the enumerators.
    return sentrel_client::codec::Enumeration<DatabaseBackend>::texts[static_cast<std::size_t>(backend)];
}

// A setting that lists networks; the error names the key and its first entry that is none.
std::expected<base::IpNetworks, AuthError> network_setting(std::string_view key, const std::vector<std::string>& texts) {
    auto networks = base::IpNetworks::parse(texts);
    // The key goes in front because both network settings share this parser: a bad entry in the
    // proxy list reads "trusted_proxies: ...".
    if (!networks) return std::unexpected(AuthError::Init(fmt::format("{}: {}", key, networks.error())));
    return std::move(*networks);
}

// The one place where the credential store's default is applied, so that no two commands can
// disagree about which database is meant.
DatabaseParams database_params_of(const ServerParams& params) {
    return params.database_params.value_or(built_in_database_params());
}

// Builds the stores, keys and server from the configuration, stopping at the first failure.
boost::asio::awaitable<std::expected<PreparedSentrel, AuthError>> prepare_sentrel(
    runtime::ProcessPools& pools, std::shared_ptr<const ServerParams> params) {
    // Host "localhost" and port 8443 give "localhost:8443". It is built here because `params` has
    // been moved away by the time the server is started.
    const std::string bind_address = fmt::format("{}:{}", params->host_name, params->host_port);
    const DatabaseParams database_params = database_params_of(*params);
    // Both network lists are parsed before a store is opened, so a mistyped entry stops the start
    // before a database file is created or a schema changed.
    CO_ASSIGN_OR_RETURN(const base::IpNetworks key_set_networks,
                        network_setting("key_set_allowed_networks", params->key_set_allowed_networks));
    CO_ASSIGN_OR_RETURN(base::IpNetworks trusted_proxies, network_setting("trusted_proxies", params->trusted_proxies));

    // Serve access allows a missing SQLite file to be created. The minimum password length goes
    // along for the seeding of an empty store, and to_auth_error turns the database error into the
    // AuthError returned here.
    CO_ASSIGN_OR_RETURN(std::shared_ptr<database::Database> database,
                        co_await stores::create_database(pools.cpu, database_params, drivers::StoreAccess::Serve,
                                                         params->min_password_length),
                        database::to_auth_error);

    // Needs the schema that create_database has just brought up, and runs before the server
    // starts, so no request can arrive ahead of the seeded administrator.
    if (params->dev_seed) {
        CO_RETURN_IF_ERROR(co_await seed_dev_realm_admin(pools.cpu, *database, *params->dev_seed));
    }

    const std::uint64_t cleanup_interval = params->stale_session_collector_config
                                               ? params->stale_session_collector_config->cleanup_interval_seconds
                                               : default_cleanup_interval_seconds;
    // Gives back the store together with the handle of its collector; the handle travels on in
    // PreparedSentrel, apart from the store.
    CO_ASSIGN_OR_RETURN(auto sessions, co_await stores::create_session_store_with_collector(
                                           params->sessions_store_params.value_or(database_params), cleanup_interval));

    // The key cache's cleanup task runs on the runtime until the process ends.
    auto jwks_manager = middleware::jwt::JwksManager::create(pools.identity_provider_downloads, params->proxy_params,
                                                             key_set_networks, co_await boost::asio::this_coro::executor);

    CO_ASSIGN_OR_RETURN(TokenKeys keys, load_token_keys(*params));

    auto peer_rate_limit =
        middleware::LoginRateLimit::create(params->login_rate_limit_per_second, params->login_rate_limit_burst);
    // Stays empty unless a metrics listener is configured.
    std::optional<RunningServer> metrics_listener;
    // A second pointer to the store: it may be replaced by the decorated store below, while
    // `sessions` keeps the bare one.
    std::shared_ptr<session::SessionStore> session_store = sessions.store;
    // The metrics are counted for a scrape, an OTLP export, or both; the spans of store calls
    // come from the same decorator.
    const auto meter = log::global_meter_provider();
    // Either use is enough: with an OTLP meter and no metrics section, requests are counted
    // although no listener is started.
    const bool count_requests = params->metrics.has_value() || meter != nullptr;
    // With traces alone the stores are decorated too, for their spans, while count_requests stays
    // false.
    if (count_requests || log::traces_exported()) {
        const DatabaseParams& session_params = params->sessions_store_params.value_or(database_params);
        // The decorators must be in place before the throttle, the readiness check and AppShared
        // take the stores, or calls made through those would go uncounted. The development seeding
        // above has used the bare store.
        database = stores::instrumented(std::move(database), backend_label(database_params.backend));
        session_store = stores::instrumented(std::move(session_store), backend_label(session_params.backend));
    }
    // The callback captures nothing and reads the global registry when called, so it may be called
    // after this coroutine has ended.
    if (meter) meter->set_producer("sentrel", [] { return metrics::otlp_families(metrics::registry()); });
    if (params->metrics) {
        // Started ahead of the HTTP server: when this address cannot be listened on, start-up ends
        // before a request is served.
        CO_ASSIGN_OR_RETURN(RunningServer listener, start_metrics_listener(params->metrics->listen));
        metrics_listener.emplace(std::move(listener));
    }
    // Built from the store itself, so it must come before session_store is moved into AppShared,
    // which leaves the pointer null.
    auto account_throttle = std::make_shared<const middleware::AccountThrottle>(*session_store);
    auto readiness = endpoints::Readiness::create(database, session_store, co_await boost::asio::this_coro::executor);

    // Depends on the settings of both stores, and is worked out while `params` can still be read.
    const auto login_budget =
        stores::login_budget_of(database_params, params->sessions_store_params.value_or(database_params));
    // The initializers run in the order written, and the first one moves `params` away: a value
    // derived from the configuration has to be computed above. `pools` is held as a plain pointer,
    // so the pools must outlive the server. certificate_jwks is null when no certificate key set
    // was loaded.
    AppShared shared{
        .params = std::move(params),
        .database = std::move(database),
        .pools = &pools,
        .session_store = std::move(session_store),
        .jwks_manager = std::move(jwks_manager),
        .key_set_networks = std::make_shared<const base::IpNetworks>(key_set_networks),
        .session_token = std::move(keys.session_token),
        .session_jwks = std::make_shared<const session::JwksData>(std::move(keys.session_jwks)),
        .certificate_token = std::move(keys.certificate_token),
        .certificate_jwks = keys.certificate_jwks
                                ? std::make_shared<const session::JwksData>(std::move(*keys.certificate_jwks))
                                : nullptr,
        .peer_rate_limit = std::move(peer_rate_limit),
        .account_throttle = std::move(account_throttle),
        .login_budget = login_budget,
        .readiness = std::move(readiness),
        .count_requests = count_requests};
    // Comes last, once everything a request can reach is in place.
    CO_ASSIGN_OR_RETURN(RunningServer server, start_http_server(std::move(shared), bind_address, std::move(trusted_proxies)));
    co_return PreparedSentrel{std::move(server), std::move(sessions.collector), std::move(metrics_listener)};
}

}  // namespace

boost::asio::awaitable<std::expected<void, AuthError>> start_sentrel(runtime::ProcessPools& pools,
                                                                    std::shared_ptr<const ServerParams> params,
                                                                    std::optional<ServerHandleSender> handle_sender) {
    // Logged before anything is opened, so a failed start still shows the configuration it worked
    // with; the next statement moves `params` away.
    log::info(LOG_TARGET, "start_sentrel", {}, "Authentication Server configuration: {}",
              log::Preformatted{config::debug_form(*params)});
    CO_ASSIGN_OR_RETURN(PreparedSentrel prepared, co_await prepare_sentrel(pools, std::move(params)));
    // The handle refers to the server only weakly: the caller can stop the server with it, but
    // `prepared` remains the owner.
    if (handle_sender) {
        log::info(LOG_TARGET, "start_sentrel", {}, "Sending the server handle to the caller...");
        // On failure `prepared` goes, and with it the server and the collector handle.
        CO_RETURN_IF_ERROR(AuthResultHelper::context(handle_sender->send(prepared.server.handle()),
                                                     "failed to send server handle"));
    }
    log::info(LOG_TARGET, "start_sentrel", {}, "Starting the HTTPS Auth auth server...");
    // The server's control loop drains on SIGTERM by itself; this only says so.
    boost::asio::signal_set stopping(co_await boost::asio::this_coro::executor, SIGTERM);
    // When this coroutine ends, the signal set is destroyed and the wait is cancelled; the handler
    // then gets an error and logs nothing. It captures nothing from the frame, so running late
    // does no harm.
    stopping.async_wait([](const boost::system::error_code& error, int) {
        if (!error) log::info(LOG_TARGET, "start_sentrel", {}, "Stopping: finishing the requests in flight");
    });
    co_return co_await prepared.server.wait();
}

namespace {

// Logs the SQLite file that only the first start creates, when there is one: nothing to open yet.
bool created_by_first_start(const DatabaseParams& params) {
    const auto file = stores::file_created_by_first_start(params);
    if (!file) return false;
    log::info(LOG_TARGET, "check_sentrel", {}, "SQLite file '{}' does not exist yet: the first start creates it", *file);
    return true;
}

}  // namespace

boost::asio::awaitable<std::expected<void, AuthError>> check_sentrel(runtime::ProcessPools& pools,
                                                                    std::shared_ptr<const ServerParams> params) {
    const DatabaseParams database_params = database_params_of(*params);
    // A read-only open would fail on a missing file, although start-up would simply create it;
    // such a store is therefore skipped rather than reported as an error.
    if (!created_by_first_start(database_params)) {
        CO_RETURN_IF_ERROR(co_await stores::create_database(pools.cpu, database_params, drivers::StoreAccess::ReadOnly), database::to_auth_error);
    }
    const DatabaseParams sessions_params = params->sessions_store_params.value_or(database_params);
    // Without a session store of its own this is the credential database again, opened a second
    // time as start-up does.
    if (!created_by_first_start(sessions_params)) {
        // The interval 0 asks for no collector, which has no place on a store opened only for
        // reading.
        CO_RETURN_IF_ERROR(co_await stores::create_session_store_with_collector(sessions_params, 0,
                                                                                 drivers::StoreAccess::ReadOnly));
    }
    // From here on the results are dropped: loading and parsing are done only for the errors they
    // may return.
    CO_RETURN_IF_ERROR(load_token_keys(*params));
    CO_RETURN_IF_ERROR(network_setting("key_set_allowed_networks", params->key_set_allowed_networks));
    CO_RETURN_IF_ERROR(network_setting("trusted_proxies", params->trusted_proxies));
    co_return std::expected<void, AuthError>{};
}

boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, AuthError>> open_credential_store(
    runtime::ProcessPools& pools, const ServerParams& params) {
    // For SQLite, Existing sets neither create_if_missing nor read_only: the file must be there,
    // and it is opened for writing.
    CO_ASSIGN_OR_RETURN(auto database, co_await stores::create_database(pools.cpu, database_params_of(params), drivers::StoreAccess::Existing),
                        database::to_auth_error);
    co_return database;
}

boost::asio::awaitable<std::expected<std::shared_ptr<session::SessionStore>, AuthError>> open_session_store(
    const ServerParams& params) {
    // The fallback has two steps: the session settings, else the credential settings, else the
    // built-in file.
    const DatabaseParams sessions_params = params.sessions_store_params.value_or(database_params_of(params));
    CO_ASSIGN_OR_RETURN(auto opened, co_await stores::create_session_store_with_collector(
                                         sessions_params, 0, drivers::StoreAccess::Existing));
    // A member of a local is not moved implicitly on return, hence the std::move.
    co_return std::move(opened.store);
}

std::expected<void, std::string> back_up_stores(const ServerParams& params, const std::string& dir) {
    const DatabaseParams database_params = database_params_of(params);
    // With neither store configured, both entries name the built-in SQLite file, and the backup
    // then copies it once.
    const stores::StoreToBackUp both[] = {
        {"credential", database_params},
        {"session", params.sessions_store_params.value_or(database_params)},
    };
    return stores::back_up_stores(both, dir);
}

namespace {

// Applied to the source and the target alike: a side without session settings has both its stores
// in one database.
stores::StoresToCopy stores_of(const ServerParams& params) {
    const DatabaseParams database_params = database_params_of(params);
    return {database_params, params.sessions_store_params.value_or(database_params)};
}

// With 120 records read and 117 written the text ends in "117 copied, 3 left out as ended"; with
// equal counts the second part is missing. The comparison also keeps the subtraction from going
// below zero.
std::string counts_text(const stores::CopiedTable& table) {
    std::string text = fmt::format("{} store, {}: {} copied", table.store, table.table, table.written);
    if (table.written < table.read) {
        text += fmt::format(", {} left out as ended", table.read - table.written);
    }
    return text;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> copy_stores(runtime::ProcessPools& pools,
                                                                     const ServerParams& from, const ServerParams& to,
                                                                     bool progress_line) {
    // One line, rewritten and cleared to its end each time, and gone once the copy ends.
    const auto show = [progress_line](const std::string& text) {
        // Covers the final clearing too, so without a progress line no control characters reach
        // standard error.
        if (!progress_line) return;
        std::fputs(fmt::format("\r{}\x1b[K", text).c_str(), stderr);
        std::fflush(stderr);
    };
    // The callback refers to locals of this coroutine, whose frame stays alive until the awaited
    // copy ends.
    auto copied = co_await stores::copy_stores(pools.cpu, stores_of(from), stores_of(to),
                                               [&](const stores::CopiedTable& table) { show(counts_text(table)); });
    // Cleared before the result is looked at, so an error text printed by the caller does not land
    // behind a leftover progress line.
    show("");
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    // Adds up written records, not read ones: tables with 40 of 40 and 117 of 120 written end in
    // "157 records copied".
    std::uint64_t total = 0;
    for (const auto& table : *copied) {
        std::fputs(fmt::format("{}\n", counts_text(table)).c_str(), stdout);
        total += table.written;
    }
    std::fputs(fmt::format("{} records copied\n", total).c_str(), stdout);
    co_return std::expected<void, std::string>{};
}

}  // namespace sentrel::server
