#pragma once
// Outbound GET downloads of key sets through libcurl. Every download uses a fresh handle and runs
// on a small pool of its queue, so no worker's event loop waits on the network. A download's
// time limit counts from the call, time spent waiting for a thread included, and its body is
// bounded in size. It connects only to public addresses and the allowed networks, checked on
// every address it connects to (each one a name resolves to, redirects included), and over
// plain http only to the allowed networks. Through a proxy only the URL's literal host can be
// checked: the proxy is trusted with the rest.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/ip_networks.hpp"
#include "config/proxy_params.hpp"
#include "runtime/blocking_pool.hpp"

namespace sentrel::middleware::jwt {

// A longer body fails the download: key sets are small, and a hostile endpoint could stream
// without end.
inline constexpr std::size_t max_download_body_bytes = std::size_t{1} << 20;

struct FetchSettings {
    // The threads the download runs on, never null: each kind of download has a pool of its own
    // (runtime::ProcessPools), so a login waiting for a Kubernetes key set never queues behind
    // identity-provider downloads, nor the other way round.
    runtime::BlockingPool* pool = nullptr;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds total_timeout;
    bool follow_redirects = false;
    // Used for https URLs only; other URLs then go direct. Without it the standard proxy
    // environment variables apply.
    const config::ProxyParams* proxy = nullptr;
    // The networks it may reach beyond public addresses; none when null.
    const base::IpNetworks* allowed_networks = nullptr;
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
        Transfer,         // invalid URL, connection, TLS, time-out, read failure or oversized body
    };
    Stage stage;
    std::string text;
};

inline constexpr std::string_view plain_http_refusal = "plain http outside key_set_allowed_networks";

// Why a download may not connect to `address`: not listed in `allowed`, and reached by plain
// http or a special-use address ("loopback", "private", ...); nothing when it may.
std::optional<std::string_view> key_set_address_refusal(const base::IpAddress& address, bool plain_http,
                                                        const base::IpNetworks& allowed);

// Sends GET to `url` and reads the whole body (at most max_download_body_bytes); the status is
// returned, not judged.
boost::asio::awaitable<std::expected<FetchedBody, FetchError>> fetch_url(std::string url, FetchSettings settings);

}  // namespace sentrel::middleware::jwt
