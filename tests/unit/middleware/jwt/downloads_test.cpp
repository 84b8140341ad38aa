// The download layer under hostile or absent peers: endpoints that never answer, and what a
// proxy is told.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "middleware/jwt/http_fetch.hpp"
#include "support/key_set_server.hpp"
#include "support/loopback_networks.hpp"
#include "support/process_pools_environment.hpp"

namespace sentrel::testing {
namespace {

using middleware::jwt::FetchSettings;
using std::chrono::milliseconds;

// A loopback socket that takes connections into its backlog and never answers them.
class SilentListener {
public:
    SilentListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(socket_, 64) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(socket_); }

    int socket() const { return socket_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "http://" + address() + "/keys"; }
    int port() const { return port_; }
    // Whether a connection waits in the backlog.
    bool connected_to() const {
        pollfd polled{.fd = socket_, .events = POLLIN, .revents = 0};
        return ::poll(&polled, 1, 0) == 1;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

const base::IpNetworks loopback = loopback_networks();
const base::IpNetworks none_listed;

FetchSettings settings(runtime::BlockingPool& pool, milliseconds total, const base::IpNetworks& allowed = loopback) {
    return FetchSettings{.pool = &pool,
                         .connect_timeout = total,
                         .total_timeout = total,
                         .follow_redirects = false,
                         .allowed_networks = &allowed};
}

// Starts every download at once on one event loop and waits for all of them.
std::vector<std::expected<middleware::jwt::FetchedBody, middleware::jwt::FetchError>> fetch_together(
    const std::vector<std::pair<std::string, FetchSettings>>& downloads) {
    boost::asio::io_context context;
    std::vector<std::future<std::expected<middleware::jwt::FetchedBody, middleware::jwt::FetchError>>> futures;
    for (const auto& [url, chosen] : downloads) {
        futures.push_back(
            boost::asio::co_spawn(context, middleware::jwt::fetch_url(url, chosen), boost::asio::use_future));
    }
    context.run();
    std::vector<std::expected<middleware::jwt::FetchedBody, middleware::jwt::FetchError>> results;
    for (auto& future : futures) results.push_back(future.get());
    return results;
}

// Four threads per queue: twelve downloads of a silent endpoint do not take three rounds of
// the limit, because the limit counts from the call and a download that waited it out for a
// thread fails without connecting.
TEST(Downloads, TheLimitCountsFromTheCallWaitingIncluded) {
    const SilentListener silent;
    const std::vector<std::pair<std::string, FetchSettings>> downloads(
        12, {silent.url(), settings(testing::pools().kubernetes_downloads, milliseconds(400))});
    const auto started = std::chrono::steady_clock::now();
    const auto results = fetch_together(downloads);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    int expired_waiting = 0;
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        if (result.error().text.find("waiting for a download thread") != std::string::npos) ++expired_waiting;
    }
    // Four threads take the first four; the others reach a thread only around their common
    // deadline, so some expire still waiting (how many depends on scheduling) and none gets a
    // fresh limit of its own: three rounds of 400 ms would take 1.2 s.
    EXPECT_GE(expired_waiting, 1);
    EXPECT_LT(elapsed, milliseconds(1200));
}

TEST(Downloads, KeySetsOfIdentityProvidersDoNotQueueBehindKubernetesDownloads) {
    const SilentListener silent;
    KeySetServer server;
    server.serve("/keys", R"({"keys":[]})");
    std::vector<std::pair<std::string, FetchSettings>> downloads(
        4, {silent.url(), settings(testing::pools().kubernetes_downloads, milliseconds(3000))});
    downloads.emplace_back(server.url("/keys"), settings(testing::pools().identity_provider_downloads, milliseconds(1500)));
    const auto results = fetch_together(downloads);
    ASSERT_TRUE(results.back()) << results.back().error().text;
    EXPECT_EQ(results.back()->body, R"({"keys":[]})");
}

// Reads one request head from the first connection, answers 407 and closes.
std::string proxy_request_head(int listener) {
    const int client = ::accept(listener, nullptr, nullptr);
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto received = ::recv(client, buffer, sizeof(buffer), 0);
        if (received <= 0) break;
        head.append(buffer, static_cast<std::size_t>(received));
    }
    const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
    return head;
}

TEST(Downloads, TheProxyGetsTheConfiguredBasicCredentialsNotThoseOfItsUrl) {
    const SilentListener proxy_socket;
    auto head = std::async(std::launch::async, [&] { return proxy_request_head(proxy_socket.socket()); });
    const config::ProxyParams proxy{.url = boost::urls::url("http://puser:ppass@" + proxy_socket.address()),
                                                .basic_auth_username = "cfg",
                                                .basic_auth_password = "cfgpass",
                                                .custom_auth_header = std::nullopt,
                                                .exclusion_list = {}};
    FetchSettings through_proxy = settings(testing::pools().identity_provider_downloads, milliseconds(5000));
    through_proxy.proxy = &proxy;
    fetch_together({{"https://idp.example/keys", through_proxy}});
    const std::string sent = head.get();
    const std::string configured = "cfg:cfgpass";
    const std::string expected = "Proxy-Authorization: Basic " +
                                 crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(configured.data()),
                                                                 configured.size()));
    EXPECT_NE(sent.find(expected), std::string::npos) << sent;
}

// Without a listed network nothing on loopback is connected to, whether the URL names it by
// address or by a name that resolves to it; listed, it is.
TEST(Downloads, LoopbackIsReachedOnlyWhenListed) {
    const SilentListener listener;
    const std::string port = std::to_string(listener.port());
    struct Case {
        std::string url;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:" + port + "/keys", "connecting to 127.0.0.1 is not allowed: plain http outside key_set_allowed_networks"},
        {"https://127.0.0.1:" + port + "/keys", "connecting to 127.0.0.1 is not allowed: loopback"},
        {"https://localhost:" + port + "/keys", "is not allowed: loopback"},
        {"https://2130706433:" + port + "/keys", "connecting to 127.0.0.1 is not allowed: loopback"},
        {"https://[::ffff:127.0.0.1]:" + port + "/keys", "connecting to 127.0.0.1 is not allowed: loopback"},
    };
    for (const Case& c : cases) {
        const auto results = fetch_together({{c.url, settings(testing::pools().identity_provider_downloads, milliseconds(2000),
                                                                none_listed)}});
        ASSERT_FALSE(results[0]) << c.url;
        EXPECT_NE(results[0].error().text.find(c.refusal), std::string::npos) << c.url << ": " << results[0].error().text;
        EXPECT_FALSE(listener.connected_to()) << c.url;
    }
    // A redirect is followed only to where the download may go.
    KeySetServer server;
    server.redirect("/moved", "https://169.254.169.254/latest/keys");
    FetchSettings following = settings(testing::pools().identity_provider_downloads, milliseconds(2000));
    following.follow_redirects = true;
    const auto redirected = fetch_together({{server.url("/moved"), following}});
    ASSERT_FALSE(redirected[0]);
    EXPECT_EQ(redirected[0].error().text, "connecting to 169.254.169.254 is not allowed: link-local");

    const auto listed = fetch_together({{"http://localhost:" + port + "/keys",
                                         settings(testing::pools().identity_provider_downloads, milliseconds(300))}});
    ASSERT_FALSE(listed[0]);
    EXPECT_TRUE(listener.connected_to()) << listed[0].error().text;
}

// Through a proxy only the URL's literal host can be checked, and is; a host the proxy excludes
// goes direct and is checked as any direct download.
TEST(Downloads, ThroughAProxyTheLiteralIsCheckedAndExcludedHostsGoDirect) {
    const SilentListener proxy_socket;
    const config::ProxyParams proxy{.url = boost::urls::url("http://" + proxy_socket.address()),
                                    .basic_auth_username = std::nullopt,
                                    .basic_auth_password = std::nullopt,
                                    .custom_auth_header = std::nullopt,
                                    .exclusion_list = {".internal.example", "localhost"}};
    FetchSettings through_proxy = settings(testing::pools().identity_provider_downloads, milliseconds(300), none_listed);
    through_proxy.proxy = &proxy;

    const auto literal = fetch_together({{"https://169.254.169.254/keys", through_proxy}});
    ASSERT_FALSE(literal[0]);
    EXPECT_EQ(literal[0].error().text, "connecting to 169.254.169.254 is not allowed: link-local");
    const auto excluded = fetch_together({{"https://LocalHost:1/keys", through_proxy}});
    ASSERT_FALSE(excluded[0]);
    EXPECT_NE(excluded[0].error().text.find("is not allowed: loopback"), std::string::npos) << excluded[0].error().text;
    EXPECT_FALSE(proxy_socket.connected_to());

    const auto proxied = fetch_together({{"https://idp.example/keys", through_proxy}});
    ASSERT_FALSE(proxied[0]);
    EXPECT_TRUE(proxy_socket.connected_to()) << proxied[0].error().text;
}

}  // namespace
}  // namespace sentrel::testing
