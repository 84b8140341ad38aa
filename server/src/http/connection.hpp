#pragma once
// Internal to the server: what a connection knows of its worker, and the protocol loops.
// Heavy includes live here so that handler code never sees them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/body_budget.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/send_budget.hpp"
#include "http/server.hpp"
#include "runtime/loop_check.hpp"

// A write to a closed connection must fail as that write's error, never raise SIGPIPE, whatever
// the process does with the signal: the socket layer sends with MSG_NOSIGNAL.
#if !defined(BOOST_ASIO_HAS_MSG_NOSIGNAL)
#error "socket writes need MSG_NOSIGNAL on this platform"
#endif

namespace sentrel::http {

// Completion token that returns error codes instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// What an open connection holds, as the closing of connections for descriptors sees it.
enum class ConnectionHold : std::uint8_t {
    // A request read after its head, handled or answered: never closed to free a descriptor.
    request,
    // Not a whole request head yet (nothing sent since the accept, or a head under way): closed
    // first, since a client that has sent no request loses nothing.
    partial_head,
    // Nothing between requests (HTTP/1.1 keep-alive, HTTP/2 with no stream): closed next.
    nothing,
};

// An open connection as its worker sees it.
struct TrackedConnection {
    // Closes when idle, or after the current request.
    std::function<void()> drain;
    // Closes at once; called only while `hold` is not `request`.
    std::function<void()> close_now;
    ConnectionHold hold = ConnectionHold::request;
    // Since when the connection holds what it holds (for a first head: since the accept).
    std::chrono::steady_clock::time_point since;
};

// Per worker, touched only on that worker's thread (which `loop` checks) but for the counts of
// connections that may be closed for descriptors.
struct WorkerConnections {
    std::list<TrackedConnection> open;
    std::atomic<std::size_t> partial_head_count{0};
    std::atomic<std::size_t> idle_count{0};
    runtime::LoopChecker loop{"http::WorkerConnections"};

    std::atomic<std::size_t>& count_of(ConnectionHold hold) {
        return hold == ConnectionHold::partial_head ? partial_head_count : idle_count;
    }
};

// Closes the worker's connections that hold `hold` since `held_before` or earlier, the longest
// held first, while the quota (shared by the workers) lasts, to free descriptors; the number closed.
std::size_t close_longest_held(WorkerConnections& worker, ConnectionHold hold, std::atomic<std::size_t>& quota,
                               std::chrono::steady_clock::time_point held_before);

struct ConnectionEnv {
    const App& app;
    const ServerSettings& settings;
    const std::atomic<bool>& draining;
    BodyBudget& body_budget;
    SendBudget& send_budget;
    std::string peer_ip;
    bool tls = false;
    // The peer is in `settings.trusted_proxies`.
    bool from_trusted_proxy = false;
    TypeMap data;
    std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();

    // What the connection adds to the answer policy: HSTS on TLS connections.
    AnswerPolicy answer_policy() const {
        return AnswerPolicy{.strict_transport_security = tls ? settings.strict_transport_security : std::string_view()};
    }
};

// Tracks a connection with its worker for the life of the scope.
class ConnectionRegistration {
public:
    ConnectionRegistration(WorkerConnections& worker, std::function<void()> drain, std::function<void()> close_now,
                           ConnectionHold held = ConnectionHold::request,
                           std::chrono::steady_clock::time_point since = {})
        : worker_(worker) {
        worker.loop.check();
        entry_ = worker.open.insert(worker.open.end(), {std::move(drain), std::move(close_now), ConnectionHold::request, {}});
        hold(held, since);
    }
    ~ConnectionRegistration() {
        hold(ConnectionHold::request, {});
        worker_.open.erase(entry_);
    }
    ConnectionRegistration(const ConnectionRegistration&) = delete;
    ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;

    // The connection holds `now_held` since `since`; a connection that goes on holding the same
    // keeps its first moment.
    void hold(ConnectionHold now_held, std::chrono::steady_clock::time_point since) {
        worker_.loop.check();
        TrackedConnection& entry = *entry_;
        if (now_held == entry.hold) return;
        if (entry.hold != ConnectionHold::request) --worker_.count_of(entry.hold);
        if (now_held != ConnectionHold::request) ++worker_.count_of(now_held);
        entry.hold = now_held;
        entry.since = since;
    }
    void hold(ConnectionHold now_held) { hold(now_held, std::chrono::steady_clock::now()); }

private:
    WorkerConnections& worker_;
    std::list<TrackedConnection>::iterator entry_;
};

// The application's answer under the connection's answer policy; a handler that throws answers 500.
boost::asio::awaitable<Response> respond(const ConnectionEnv& env, Request& request);

// Fills a request's connection-level fields.
void attach_connection(Request& request, const ConnectionEnv& env);

template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer, ConnectionEnv& env,
                                         WorkerConnections& worker);

template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer buffer,
                                         std::shared_ptr<ConnectionEnv> env, WorkerConnections& worker);

// How long a closing connection goes on reading what the peer still sends: long enough for a
// last answer (a 413 sent before the body) to reach a client that is still sending, or, for a
// peer ended for abuse, only briefly, so that it cannot keep the server reading and discarding.
enum class Farewell : std::uint8_t { patient, brief };

// Ends the connection politely (TLS close-notify, TCP send shutdown).
boost::asio::awaitable<void> close_stream(PlainStream& stream, Farewell farewell = Farewell::patient);
boost::asio::awaitable<void> close_stream(TlsStream& stream, Farewell farewell = Farewell::patient);

}  // namespace sentrel::http
