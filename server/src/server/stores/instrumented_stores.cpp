#include "server/stores/instrumented_stores.hpp"

#include <chrono>
#include <utility>

#include "database/forwarding_database.hpp"
#include "metrics/registry.hpp"
#include "session/forwarding_session_store.hpp"

namespace sentrel::server::stores {
namespace {

using Clock = std::chrono::steady_clock;

// Refusals that the store answered (a wrong password, a taken id) are no store failure.
bool store_failed(const database::AuthDbError& error) {
    using Kind = database::AuthDbError::Kind;
    return error.kind() == Kind::Unexpected || error.kind() == Kind::Init || error.kind() == Kind::Query;
}

bool store_failed(const session::AuthError&) { return true; }

template <class T, class E>
boost::asio::awaitable<std::expected<T, E>> timed(metrics::Store store,
                                                  boost::asio::awaitable<std::expected<T, E>> task) {
    const Clock::time_point start = Clock::now();
    auto result = co_await std::move(task);
    metrics::registry().observe_store(store, Clock::now() - start, !result && store_failed(result.error()));
    co_return result;
}

// Every operation of a store, timed and its failure counted under `store`.
struct TimedOn {
    metrics::Store store;

    template <class T, class E>
    boost::asio::awaitable<std::expected<T, E>> operator()(boost::asio::awaitable<std::expected<T, E>> task) const {
        return timed(store, std::move(task));
    }
};

}  // namespace

std::shared_ptr<database::Database> instrumented(std::shared_ptr<database::Database> inner, std::string_view backend) {
    metrics::registry().set_store_backend(metrics::Store::credentials, backend);
    return std::make_shared<database::ForwardingDatabase<TimedOn>>(std::move(inner),
                                                                   TimedOn{metrics::Store::credentials});
}

std::shared_ptr<session::SessionStore> instrumented(std::shared_ptr<session::SessionStore> inner,
                                                    std::string_view backend) {
    metrics::registry().set_store_backend(metrics::Store::sessions, backend);
    return std::make_shared<session::ForwardingSessionStore<TimedOn>>(std::move(inner),
                                                                      TimedOn{metrics::Store::sessions});
}

}  // namespace sentrel::server::stores
