#pragma once
// Outbound GET downloads of key sets through libcurl. Every download uses a fresh handle and runs
// on a small pool of its own, so no worker's event loop waits on the network.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/parameters/proxy_params.hpp"

namespace sentrel::middleware::jwt {

struct FetchSettings {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds total_timeout;
    bool follow_redirects = false;
    // Used for https URLs only; other URLs then go direct. Without it the standard proxy
    // environment variables apply.
    const server::parameters::ProxyParams* proxy = nullptr;
};

struct FetchedBody {
    long status = 0;
    std::string body;
};

struct FetchError {
    enum class Stage {
        Proxy,            // the proxy URL is not usable
        ProxyAuthHeader,  // the custom proxy authorization value holds control characters
        Client,           // the transfer could not be set up
        Transfer,         // invalid URL, connection, TLS, time-out or read failure
    };
    Stage stage;
    std::string text;
};

// Sends GET to `url` and reads the whole body; the status is returned, not judged.
boost::asio::awaitable<std::expected<FetchedBody, FetchError>> fetch_url(std::string url, FetchSettings settings);

}  // namespace sentrel::middleware::jwt
