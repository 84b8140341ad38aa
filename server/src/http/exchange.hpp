#pragma once
// Internal to the server: a connection's exchange of requests and answers, what the connection
// tells each request, and the protocol loops that run it. Heavy includes live here so that
// handler code never sees them.

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "http/worker_connections.hpp"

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
