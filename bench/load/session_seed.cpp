/*
 * Fills a session store before a load run and turns the result into requests. seed_sessions opens
 * the store on an event loop of its own and spawns a fixed number of writers, which share one
 * vector of cookie values. The last writer to end closes the store, which lets the loop run dry;
 * the first failure is then rethrown to the caller. Everything runs on the calling thread, so the
 * shared state needs no lock.
 */
#include "load/session_seed.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "server/stores/session_store_factory.hpp"
#include "session/cookie.hpp"
#include "session/jwt.hpp"

namespace sentrel::bench {
namespace {

namespace asio = boost::asio;
using session::SessionStore;

constexpr std::uint64_t session_lifetime = 86'400;
// Shorter than the lifetime, so that every read in a new second moves the idle deadline.
constexpr std::int64_t session_idle_limit = 3600;
// Sessions stored at once; the pool queues the rest.
constexpr std::size_t parallel_writers = 16;

// Writers stride through the slots: with 40 cookies and a step of 16, the writer that starts at 3
// fills 3, 19 and 35. No slot has two writers, and one that starts past the end finishes without
// storing anything.
asio::awaitable<void> store_every(SessionStore& store, const session::Realm& realm,
                                  const session::JwtTokenConfig& config, std::size_t first, std::size_t step,
                                  std::vector<std::string>& cookies) {
    for (std::size_t i = first; i < cookies.size(); i += step) {
        const session::AuthenticatedClientScheme client{fmt::format("bench-user-{}", i),
                                                        session::AuthScheme::UsernamePassword};
        auto token = session::issue_token(client.username, client.auth_scheme, realm.id, {"user"}, {}, config,
                                          session_lifetime);
        if (!token) throw std::runtime_error(token.error().message());
        auto cookie = session::build_cookie(*token, session_lifetime, false);
        if (!cookie) throw std::runtime_error(cookie.error().message());
        const auto id = session::session_id_from_cookie_value(*token);
        const std::string cookie_string = cookie->render();
        if (auto stored = co_await store.upsert_session(*id, realm, client, cookie_string); !stored) {
            throw std::runtime_error(stored.error().message());
        }
        // Moved last, because the session id and the cookie are derived from the token above. The
        // slot gets the bare token, while the store received the rendered cookie.
        cookies[i] = std::move(*token);
    }
}

}  // namespace

std::vector<std::string> seed_sessions(const config::DatabaseParams& params, std::string_view realm_id,
                                       const session::JwtTokenConfig& tokens, std::size_t count) {
    session::Realm realm;
    realm.id = realm_id;
    realm.session_max_age_seconds = session_lifetime;
    realm.session_max_stale_age_seconds = session_idle_limit;
    std::vector<std::string> cookies(count);

    asio::io_context context;
    std::optional<server::stores::SessionStoreWithCollector> opened;
    std::exception_ptr failure;
    // Set to the full number before any writer starts, so that one ending early cannot bring it to
    // zero while others are still to be spawned.
    std::size_t running = parallel_writers;
    // The loop ends by itself once the collector is stopped and the store (with its pool) is gone.
    const auto finished = [&](std::exception_ptr error) {
        // Keeps the first error only. A failed writer still counts down, so the others carry on
        // and the store is closed in either case.
        if (error && !failure) failure = error;
        if (--running == 0) {
            if (opened->collector) opened->collector->abort();
            opened.reset();
        }
    };
    // The coroutine reaches its captures through this lambda object, so the lambda must be a named
    // local that outlives context.run().
    auto open_and_fill = [&]() -> asio::awaitable<void> {
        // The collector of this second store must not sweep during the load.
        auto store = co_await server::stores::create_session_store_with_collector(params, UINT32_MAX);
        if (!store) throw std::runtime_error(store.error().message());
        opened = std::move(*store);
        for (std::size_t i = 0; i < parallel_writers; ++i) {
            asio::co_spawn(context, store_every(*opened->store, realm, tokens, i, parallel_writers, cookies), finished);
        }
    };
    asio::co_spawn(context, open_and_fill(), [&](std::exception_ptr error) {
        // Catches a failure to open the store; no writer exists then, and `finished` is not
        // called.
        if (error) failure = error;
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return cookies;
}

LoadRequest whoami_with_random_session(const std::vector<std::string>& cookie_values) {
    LoadRequest request{.target = "/whoami?realm=_"};
    // Pairs each value with the session cookie's name, in the order given; an empty list adds no
    // cookies.
    for (const auto& value : cookie_values) request.cookies.push_back(fmt::format("{}={}", session::SESSION_COOKIE_NAME, value));
    return request;
}

}  // namespace sentrel::bench
