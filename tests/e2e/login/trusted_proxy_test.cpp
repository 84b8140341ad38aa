// Behind a trusted proxy: the client it names in X-Forwarded-For is the peer of the peer rate limit
// and of the log lines, its X-Forwarded-Proto the scheme of the session cookie and of the
// server's own origin, and its own connections are not bounded per peer. The same headers from
// any other peer change nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_tcp.hpp"
#include "support/sqlite_server.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

constexpr const char* proxied_admin_password = "initial admin secret";
// The proxy connects from 127.0.0.1; other loopback addresses are clients that reach the server
// directly.
constexpr const char* proxy = "127.0.0.1";

class BehindATrustedProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new SqliteServer(
            {.root_keys = "trusted_proxies = [\"127.0.0.1/32\"]\nlogin_rate_limit_per_second = 1\n"
                          "login_rate_limit_burst = 2\nmax_connections_per_peer = 2\n",
             .log_level = "info",
             .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", proxied_admin_password}}});
        ASSERT_TRUE(server->start()) << server->process().stderr_text();
    }
    static void TearDownTestSuite() { delete server; }

    // A request from `source` (an address of 127.0.0.0/8) with the extra headers.
    static HttpReply from(const char* source, const std::string& method, const std::string& path,
                          const std::vector<std::string>& headers, std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"--interface", source, "-X", method});
        for (const auto& header : headers) arguments.insert(arguments.end(), {"-H", header});
        return curl(server->process().url(path), arguments);
    }
    // A login to a realm that does not exist: counted by the peer rate limit alone.
    static int refused_login(const char* source, const std::vector<std::string>& headers) {
        return from(source, "POST", "/login?realm=nowhere", headers, {"-u", "carol:pw"}).status;
    }
    static HttpReply admin_login(const char* source, const std::vector<std::string>& headers) {
        return from(source, "POST", "/login?realm=_", headers,
                    {"-u", std::string("admin:") + proxied_admin_password, "-H", "Content-Type: application/json",
                     "--data-binary", "{}"});
    }

    static inline SqliteServer* server = nullptr;
};

TEST_F(BehindATrustedProxy, ClientsOfTheProxyAreLimitedApart) {
    const std::string first = "X-Forwarded-For: 198.51.100.1";
    EXPECT_EQ(refused_login(proxy, {first}), 401);
    EXPECT_EQ(refused_login(proxy, {first}), 401);
    EXPECT_EQ(refused_login(proxy, {first}), 429);
    // Another client of the same proxy has its whole burst.
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 198.51.100.2"}), 401);
    // What the client wrote left of the address the proxy appended does not make it another one.
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 198.51.100.77, 198.51.100.1"}), 429);
}

TEST_F(BehindATrustedProxy, AnIpv6ClientIsLimitedByItsSlash64) {
    // Two addresses of one /64 share its burst; an IPv4-mapped address is its IPv4 address.
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 2001:db8:1:2::1"}), 401);
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 2001:db8:1:2:ffff:ffff:ffff:ffff"}), 401);
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 2001:db8:1:2:abcd::7"}), 429);
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 2001:db8:1:3::1"}), 401) << "the next /64";
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 198.51.100.9"}), 401);
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: ::ffff:198.51.100.9"}), 401);
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: ::ffff:198.51.100.9"}), 429);
}

TEST_F(BehindATrustedProxy, AForgedHeaderFromAnyOtherPeerChangesNothing) {
    const char* direct = "127.0.0.2";
    EXPECT_EQ(refused_login(direct, {"X-Forwarded-For: 198.51.100.3"}), 401);
    EXPECT_EQ(refused_login(direct, {"X-Forwarded-For: 198.51.100.4"}), 401);
    // Counted against the peer itself, whatever address it names.
    EXPECT_EQ(refused_login(direct, {"X-Forwarded-For: 198.51.100.5"}), 429);
    // And nothing was counted against the names it gave.
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 198.51.100.3"}), 401);
    EXPECT_EQ(refused_login(proxy, {"X-Forwarded-For: 198.51.100.3"}), 401);
}

TEST_F(BehindATrustedProxy, TheCookieIsSecureOnlyWhenTheProxySaysHttps) {
    struct Case {
        const char* what;
        const char* source;
        std::vector<std::string> headers;
        bool secure;
        std::string peer;  // as the login's log line names it
    };
    const Case cases[] = {
        {"the proxy, https", proxy, {"X-Forwarded-For: 198.51.100.10", "X-Forwarded-Proto: https"}, true,
         "198.51.100.10"},
        {"the proxy, http", proxy, {"X-Forwarded-For: 198.51.100.11", "X-Forwarded-Proto: http"}, false,
         "198.51.100.11"},
        {"another peer", "127.0.0.3", {"X-Forwarded-For: 198.51.100.12", "X-Forwarded-Proto: https"}, false,
         "127.0.0.3"},
    };
    for (const auto& [what, source, headers, secure, peer] : cases) {
        const auto login = admin_login(source, headers);
        ASSERT_EQ(login.status, 200) << what << ": " << login.error << login.body;
        const std::string cookie = login.header("Set-Cookie").value_or("");
        EXPECT_EQ(cookie.find("; SameSite=Strict; Secure; Path=/;") != std::string::npos, secure) << what << ": " << cookie;
        EXPECT_TRUE(server->process().wait_for_stdout("peer=\"" + peer + "\" login successful")) << what;
    }
}

TEST_F(BehindATrustedProxy, TheOwnOriginIsHttpsWhenTheProxySaysSo) {
    const std::vector<std::string> from_the_browser{"Origin: https://auth.example", "Host: auth.example"};
    const auto with = [&](std::string header) {
        auto headers = from_the_browser;
        headers.push_back(std::move(header));
        return headers;
    };
    // Passed on to the session check, which finds no cookie.
    EXPECT_EQ(from(proxy, "GET", "/whoami?realm=_", with("X-Forwarded-Proto: https")).status, 401);
    for (const auto& refused : {from(proxy, "GET", "/whoami?realm=_", from_the_browser),
                                from("127.0.0.3", "GET", "/whoami?realm=_", with("X-Forwarded-Proto: https"))}) {
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, "Origin is not allowed to make this request");
    }
}

TEST_F(BehindATrustedProxy, TheProxysConnectionsAreNotBoundedPerPeer) {
    const auto served = [](const char* source) {
        std::vector<std::unique_ptr<RawTcp>> connections;
        for (int i = 0; i < 3; ++i) connections.push_back(std::make_unique<RawTcp>(server->process().port(), source));
        int answered = 0;
        for (auto& connection : connections) {
            connection->send("GET /public/version HTTP/1.1\r\nHost: x\r\n\r\n");
            answered += connection->receive(5s).value_or("").starts_with("HTTP/1.1 200");
        }
        return answered;
    };
    EXPECT_EQ(served(proxy), 3);
    EXPECT_EQ(served("127.0.0.4"), 2);
}

}  // namespace
}  // namespace sentrel::e2e
