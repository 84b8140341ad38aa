#include "server/stores/instrumented_stores.hpp"

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "database/forwarding_database.hpp"
#include "metrics/registry.hpp"
#include "session/forwarding_session_store.hpp"
#include "vantor_logger/trace_context.hpp"

namespace sentrel::server::stores {
namespace {

namespace log = vantor_logger;
using Clock = std::chrono::steady_clock;

// Refusals that the store answered (a wrong password, a taken id) are no store failure.
bool store_failed(const database::AuthDbError& error) {
    using Kind = database::AuthDbError::Kind;
    return error.kind() == Kind::Unexpected || error.kind() == Kind::Init || error.kind() == Kind::Query;
}

bool store_failed(const session::AuthError&) { return true; }

// The bare name of the forwarding method that `function` names ("get_realm").
std::string_view operation_name(std::string_view function) {
    const std::string_view signature = function.substr(0, function.find('('));
    const auto colons = signature.rfind("::");
    return colons == std::string_view::npos ? signature : signature.substr(colons + 2);
}

// A store, as its metrics and spans name it.
struct StoreLabels {
    metrics::Store store;
    std::string_view name;  // "credentials", "sessions"
    std::string backend;    // the store's backend label, "sqlite"
};

// A request's call of a store is a client span under the request's span; the calls made
// outside requests (the stale-session sweeps, readiness probes) are not traced.
template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> timed(metrics::Store store, std::string_view store_name,
                                                  std::string_view backend, std::string_view operation,
                                                  std::optional<log::TraceContext> request,
                                                  boost::asio::awaitable<std::expected<T, E>> task) {
    std::optional<log::ExportedSpan> span;
    if (request) {
        span.emplace(std::string(operation) + " " + std::string(store_name), log::SpanKind::Client, request);
        span->set_attribute("db.system.name", std::string(backend));
        span->set_attribute("db.operation.name", std::string(operation));
    }
    const Clock::time_point start = Clock::now();
    auto result = co_await std::move(task);
    const bool failed = !result && store_failed(result.error());
    metrics::registry().observe_store(store, Clock::now() - start, failed);
    if (span && failed) span->set_attribute("error.type", std::string("store_failure"));
    span.reset();
    // The caller goes on here, on this thread: its later store calls belong to its request again.
    log::set_current_trace_context(request);
    co_return result;
}

// Every operation of a store, timed and its failure counted, and traced within a request.
struct TimedOn {
    StoreLabels labels;

    template <class T, class E>
    boost::asio::awaitable<std::expected<T, E>> operator()(
        boost::asio::awaitable<std::expected<T, E>> task,
        std::source_location caller = std::source_location::current()) const {
        return timed(labels.store, labels.name, labels.backend, operation_name(caller.function_name()),
                     log::current_trace_context(), std::move(task));
    }
};

}  // namespace

std::shared_ptr<database::Database> instrumented(std::shared_ptr<database::Database> inner, std::string_view backend) {
    metrics::registry().set_store_backend(metrics::Store::credentials, backend);
    return std::make_shared<database::ForwardingDatabase<TimedOn>>(
        std::move(inner), TimedOn{{metrics::Store::credentials, "credentials", std::string(backend)}});
}

std::shared_ptr<session::SessionStore> instrumented(std::shared_ptr<session::SessionStore> inner,
                                                    std::string_view backend) {
    metrics::registry().set_store_backend(metrics::Store::sessions, backend);
    return std::make_shared<session::ForwardingSessionStore<TimedOn>>(
        std::move(inner), TimedOn{{metrics::Store::sessions, "sessions", std::string(backend)}});
}

}  // namespace sentrel::server::stores
