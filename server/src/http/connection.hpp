#pragma once
// Internal to the server: what a connection knows of its worker, and the protocol loops.
// Heavy includes live here so that handler code never sees them.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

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

// Per worker, touched only on that worker's thread.
struct WorkerConnections {
    // One drain action per open connection: close when idle, or after the current request.
    std::list<std::function<void()>> drains;
};

struct ConnectionEnv {
    const App& app;
    const ServerSettings& settings;
    const std::atomic<bool>& draining;
    std::string peer_ip;
    TypeMap data;
};

// Registers a drain action for the life of the scope.
class DrainRegistration {
public:
    DrainRegistration(WorkerConnections& worker, std::function<void()> drain)
        : worker_(worker), entry_(worker.drains.insert(worker.drains.end(), std::move(drain))) {}
    ~DrainRegistration() { worker_.drains.erase(entry_); }
    DrainRegistration(const DrainRegistration&) = delete;
    DrainRegistration& operator=(const DrainRegistration&) = delete;

private:
    WorkerConnections& worker_;
    std::list<std::function<void()>>::iterator entry_;
};

// The application's answer; a handler that throws answers 500.
boost::asio::awaitable<Response> respond(const App& app, Request& request);

// Fills a request's connection-level fields.
void attach_connection(Request& request, const ConnectionEnv& env);

template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer, ConnectionEnv& env,
                                         WorkerConnections& worker);

template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer buffer,
                                         std::shared_ptr<ConnectionEnv> env, WorkerConnections& worker);

// Ends the connection politely (TLS close-notify, TCP send shutdown).
boost::asio::awaitable<void> close_stream(PlainStream& stream);
boost::asio::awaitable<void> close_stream(TlsStream& stream);

}  // namespace sentrel::http
