#pragma once
// The running HTTP server of start-up: created with the per-worker factory, bound with or
// without TLS, started.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/ip_networks.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "server/app.hpp"
#include "server/server_handle.hpp"

namespace sentrel::http {
class Server;
}

namespace sentrel::server {

class RunningServer {
public:
    explicit RunningServer(std::shared_ptr<http::Server> server);
    ~RunningServer();
    RunningServer(RunningServer&&) noexcept;

    // Completes when the server has stopped: success after a signal or stop(), Unexpected
    // when accepting failed for good.
    boost::asio::awaitable<std::expected<void, sentrel_client::error::AuthError>> wait();
    void stop(bool graceful);
    // A handle that stops this server from any thread and outlives it harmlessly.
    ServerHandle handle() const { return ServerHandle(server_); }

private:
    std::shared_ptr<http::Server> server_;
};

// Binds `bind_address` ("host:port"): with TLS when the configuration has `tls_params`, in
// plain HTTP otherwise; Init on a bind failure, Config when the TLS context cannot be built.
// `trusted_proxies`: the peers whose forwarding headers name the client.
std::expected<RunningServer, sentrel_client::error::AuthError> start_http_server(AppShared shared,
                                                                               std::string_view bind_address,
                                                                               base::IpNetworks trusted_proxies);

}  // namespace sentrel::server
