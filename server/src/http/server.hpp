#pragma once
// The HTTP server: one event loop per worker thread, each serving its own application;
// HTTP/1.1 and HTTP/2 (ALPN "h2" over TLS, prior knowledge in clear text).
//
// SIGTERM stops accepting and lets open requests finish; SIGINT and SIGQUIT stop at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/ip_networks.hpp"
#include "http/body.hpp"
#include "http/type_map.hpp"

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace sentrel::http {

class App;

struct ServerSettings {
    std::chrono::seconds keep_alive{120};
    // The time a client has to send the head of a request once the connection waits for one;
    // for the first request of a connection, counted from the accept (a TLS handshake included).
    std::chrono::seconds request_head_timeout{10};
    // Larger bodies are refused with 413 before any handler runs.
    std::size_t max_body_bytes = default_body_limit;
    // The time a request body may take, from its first byte.
    std::chrono::seconds body_timeout{120};
    // Every interval of a body, from the end of its head until the body ends, must bring this
    // many bytes or the rest of the body, else 408 and the connection (HTTP/2: the stream)
    // ends; 0 bytes: no minimum. A body waiting for room in the budget is not held to it.
    std::size_t min_body_bytes = 1024;
    std::chrono::seconds min_body_interval{10};
    // Connections one peer address may hold at once; those past it are closed at accept. 0: no bound.
    std::uint32_t max_connections_per_peer = 256;
    // Peers whose forwarding headers name the client (see http/forwarded_client.hpp); their own
    // connections are not bounded per peer, as every client of theirs shares their address.
    base::IpNetworks trusted_proxies{};
    // The Strict-Transport-Security value of every answer over TLS ("max-age=31536000"); empty: none.
    std::string strict_transport_security{};
    // The memory that the request bodies being received may hold together, and how long a body
    // waits for room before it is refused (or has the longest-held body failed for it).
    std::size_t body_budget_bytes = 64 * 1024 * 1024;
    std::chrono::seconds body_budget_wait{5};
    // After SIGTERM, requests still open after this long are cut.
    std::chrono::seconds shutdown_timeout{30};
    unsigned workers = 0;  // 0: one per hardware thread
};

// Builds the application of one worker; called once on each worker's thread.
using AppFactory = std::function<std::shared_ptr<const App>()>;
// Runs once per TLS connection after its handshake, before the first request.
using ConnectionHook = std::function<void(ssl_st* connection, TypeMap& connection_data)>;

class Server {
public:
    Server(AppFactory factory, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void set_connection_hook(ConnectionHook hook);
    // `address` is "host:port" (an IPv6 literal may be bracketed); every address the host
    // resolves to is bound.
    std::error_code bind(std::string_view address);
    std::error_code bind_tls(std::string_view address, std::shared_ptr<boost::asio::ssl::context> tls);

    // The addresses bound so far, with the ports the system chose where port 0 was asked for.
    std::vector<boost::asio::ip::tcp::endpoint> local_endpoints() const;

    // Builds the workers' applications and starts accepting.
    void start();
    void stop(bool graceful);
    // Completes when the server has stopped: no error after a stop, the error when the server
    // could not go on. Failed accepts are logged and retried, never an end.
    boost::asio::awaitable<std::error_code> wait();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace sentrel::http
