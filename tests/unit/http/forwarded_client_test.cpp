/*
 * Checks how the client's address and scheme are worked out from forwarding headers.
 * forwarded_client walks the X-Forwarded-For entries from the right, past the listed proxies, and
 * gives the first other address, or nothing when it meets an entry that is no address.
 * forwarded_https looks at the last X-Forwarded-Proto entry alone. The last test runs both through
 * attach_connection, which uses the headers only when the connection is marked as coming from a
 * listed proxy and otherwise keeps the connection's own address and TLS state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "http/forwarded_client.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"

namespace sentrel::http {
namespace {

using namespace std::string_literals;

// One IPv4 network, one IPv6 network and one bare address. The result of parse is dereferenced
// unchecked, so each text has to stay parseable.
base::IpNetworks proxies_of_the_tests() {
    const std::vector<std::string> texts{"10.0.0.0/8", "2001:db8:ffff::/48", "127.0.0.1"};
    return *base::IpNetworks::parse(texts);
}

// Adds one field per value instead of joining them, so the cases can tell repeated headers from a
// single list with commas.
Headers headers_named(std::string_view name, const std::vector<std::string>& values) {
    Headers headers;
    for (const auto& value : values) headers.add(name, value);
    return headers;
}

// The X-Forwarded-For fields, one per element, in the order they came.
struct ForwardedCase {
    const char* what;
    std::vector<std::string> fields;
    std::optional<std::string> client;
};

TEST(ForwardedClient, TheFirstAddressFromTheRightThatIsNoTrustedProxy) {
    // A list of 200,011 characters: 11 for the client and 10 for each of the 20,000 proxies. The
    // walk has to pass all of them to reach the client at the far left.
    const std::string many_proxies = [] {
        std::string list = "203.0.113.7";
        for (int i = 0; i < 20000; ++i) list += ", 10.0.0.1";
        return list;
    }();
    const ForwardedCase cases[] = {
        {"no header", {}, std::nullopt},
        {"one client", {"203.0.113.7"}, "203.0.113.7"},
        {"through two proxies", {"203.0.113.7, 10.0.0.2, 10.9.9.9"}, "203.0.113.7"},
        {"the client's own entries", {"198.51.100.1, 192.0.2.5, 203.0.113.7"}, "203.0.113.7"},
        {"every entry a proxy: the left-most", {"10.0.0.5, 10.0.0.6, 127.0.0.1"}, "10.0.0.5"},
        {"spaces and tabs", {" \t203.0.113.7 \t,\t10.0.0.2 "}, "203.0.113.7"},
        {"no spaces", {"198.51.100.1,203.0.113.7,10.0.0.2"}, "203.0.113.7"},
        {"IPv6", {"2001:db8::7"}, "2001:db8::7"},
        {"IPv6 through an IPv6 proxy", {"2001:DB8:0:0::7, 2001:db8:ffff::1"}, "2001:db8::7"},
        {"IPv4-mapped forms", {"::ffff:203.0.113.7, ::ffff:10.0.0.2"}, "203.0.113.7"},
        {"garbage left of the client", {"<script>, not an address, 203.0.113.7"}, "203.0.113.7"},
        {"repeated fields joined in order", {"198.51.100.1", "203.0.113.7, 10.0.0.2", "10.0.0.3"}, "203.0.113.7"},
        {"the last field a proxy alone", {"203.0.113.7", "10.0.0.2"}, "203.0.113.7"},
        {"a long list of proxies", {many_proxies}, "203.0.113.7"},
        // An entry that is no address ends the walk: the connection's address stands.
        {"garbage", {"garbage"}, std::nullopt},
        {"garbage right of the client", {"203.0.113.7, unknown"}, std::nullopt},
        {"garbage behind a proxy", {"203.0.113.7, proxy.example, 10.0.0.2"}, std::nullopt},
        {"an empty field", {""}, std::nullopt},
        {"a field of spaces", {"   "}, std::nullopt},
        {"an empty entry", {"203.0.113.7,,10.0.0.2"}, std::nullopt},
        {"a trailing comma", {"203.0.113.7,"}, std::nullopt},
        {"an empty last field", {"203.0.113.7", ""}, std::nullopt},
        {"a port", {"203.0.113.7:4711"}, std::nullopt},
        {"a bracketed IPv6 address", {"[2001:db8::7]"}, std::nullopt},
        {"an IPv6 zone", {"fe80::1%eth0"}, std::nullopt},
        {"a NUL byte", {"203.0.113.7\0"s}, std::nullopt},
        {"a NUL byte inside", {"203.0.113.7\0, 10.0.0.2"s}, std::nullopt},
        {"invalid UTF-8", {"\xff\xfe\xfd"}, std::nullopt},
        {"past 32 bits", {"4294967296"}, std::nullopt},
        {"an octet past 255", {"203.0.113.256"}, std::nullopt},
        {"a short IPv4 form", {"127.1"}, std::nullopt},
        {"a very long entry", {std::string(100000, '1')}, std::nullopt},
        {"a CIDR text", {"203.0.113.0/24"}, std::nullopt},
    };
    const auto trusted = proxies_of_the_tests();
    for (const auto& [what, fields, client] : cases) {
        EXPECT_EQ(forwarded_client(headers_named("X-Forwarded-For", fields), trusted), client) << what;
    }
}

TEST(ForwardedClient, TheHeaderNameInAnyCase) {
    EXPECT_EQ(forwarded_client(headers_named("x-forwarded-for", {"203.0.113.7"}), proxies_of_the_tests()),
              "203.0.113.7");
    // The standard Forwarded header is not consulted, so its client is not found.
    EXPECT_EQ(forwarded_client(headers_named("Forwarded", {"for=203.0.113.7"}), proxies_of_the_tests()), std::nullopt);
}

TEST(ForwardedClient, HttpsWhenTheNearestProxySaysSo) {
    struct Case {
        std::vector<std::string> fields;
        bool https;
    };
    // The last entry of the last field decides: "http, https" is https and "https, http" is not. A
    // trailing comma leaves an empty last entry, which counts as no https. The word has to match
    // whole, though in any case and with spaces or tabs around it.
    const Case cases[] = {
        {{}, false},
        {{"https"}, true},
        {{"HTTPS"}, true},
        {{" https\t"}, true},
        {{"http"}, false},
        {{"http, https"}, true},
        {{"https, http"}, false},
        {{"https", "http"}, false},
        {{"http", "https"}, true},
        {{"https,"}, false},
        {{""}, false},
        {{"httpsx"}, false},
        {{"https\0"s}, false},
        {{"wss"}, false},
    };
    for (const auto& [fields, https] : cases) {
        EXPECT_EQ(forwarded_https(headers_named("X-Forwarded-Proto", fields)), https)
            << ::testing::PrintToString(fields);
    }
}

// What attach_connection makes of a request's forwarding headers on a connection from 10.0.0.2.
struct AttachedClient {
    std::string peer_ip;
    bool https;
    // Lets EXPECT_EQ compare address and scheme together. There is no stream output for the type,
    // so the test spells out both values in its message.
    friend bool operator==(const AttachedClient&, const AttachedClient&) = default;
};

AttachedClient attached(bool from_trusted_proxy, bool tls, std::string_view forwarded_for, std::string_view proto) {
    const App app;
    ServerSettings settings;
    settings.trusted_proxies = proxies_of_the_tests();
    const std::atomic<bool> draining{false};
    BodyBudget body_budget{settings.body_budget_bytes};
    SendBudget send_budget{max_process_queued_bytes};
    // The environment takes tls before from_trusted_proxy, the reverse of this function's
    // parameters. Both are bool, so swapping them would still compile.
    const ConnectionEnv env{app, settings, draining, body_budget, send_budget, "10.0.0.2", tls, from_trusted_proxy, {}};
    Request request;
    request.target = "/login";
    request.headers.add("X-Forwarded-For", forwarded_for);
    request.headers.add("X-Forwarded-Proto", proto);
    attach_connection(request, env);
    return {request.peer_ip, request.https};
}

TEST(ForwardedClient, OnlyATrustedProxysHeadersCount) {
    struct Case {
        const char* what;
        bool from_trusted_proxy;
        bool tls;
        const char* forwarded_for;
        const char* proto;
        AttachedClient client;
    };
    const Case cases[] = {
        {"an untrusted peer", false, false, "203.0.113.7", "https", {"10.0.0.2", false}},
        {"an untrusted peer over TLS", false, true, "203.0.113.7", "http", {"10.0.0.2", true}},
        {"a trusted proxy", true, false, "203.0.113.7", "https", {"203.0.113.7", true}},
        {"a trusted proxy, plain http", true, false, "203.0.113.7", "http", {"203.0.113.7", false}},
        // A proxy cannot make a TLS connection plain, and a header it garbled leaves its own address.
        {"a trusted proxy over TLS, garbled", true, true, "203.0.113.7, garbage", "http", {"10.0.0.2", true}},
    };
    for (const auto& [what, from_trusted_proxy, tls, forwarded_for, proto, client] : cases) {
        const auto seen = attached(from_trusted_proxy, tls, forwarded_for, proto);
        EXPECT_EQ(seen, client) << what << ": " << seen.peer_ip << (seen.https ? " https" : " http");
    }
}

}  // namespace
}  // namespace sentrel::http
