/*
 * Checks which status and CORS headers a policy's middleware gives for a request. A test describes
 * the request as an Exchange and the answer as an Expected; exchange sends the first through a new
 * App whose /api scope is wrapped in the policy, and expect_answer compares the reply with the
 * second. The open policy answers unlisted origins too and keeps credentials for the listed ones.
 * The restricted policy answers 400 to an origin that is neither listed nor the server's own. Only
 * the policy is shared between the exchanges of a test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/cors.hpp"
#include "http/router.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::http {
namespace {

using testing::run_coroutine;

// The tests fill this by position, so the order of the members matters: {"POST", a, false,
// "a.example", true} is no preflight, has that Host and comes over https.
struct Exchange {
    std::string method;
    std::optional<std::string> origin;
    bool preflight = false;
    std::optional<std::string> host = std::nullopt;
    bool https = false;  // the client's scheme: TLS, or a trusted proxy says so
};

// An empty optional means that the header must be absent, not merely blank.
struct Expected {
    unsigned status;
    std::optional<std::string> allow_origin;
    std::optional<std::string> credentials;
    std::optional<std::string> max_age;
};

// The route takes GET and POST only, so a 200 to OPTIONS has to come from the middleware; the
// fallback would show as 404.
Response exchange(const CorsPolicy& policy, const Exchange& sent) {
    App app;
    app.scope("/api").wrap(policy.middleware()).route({"GET", "POST"}, "", [](Request&) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, "handled");
    });
    app.set_fallback([](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(404, "fallback"); });
    Request request;
    request.method = sent.method;
    request.path = "/api";
    request.https = sent.https;
    if (sent.origin) request.headers.add("Origin", *sent.origin);
    if (sent.host) request.headers.add("Host", *sent.host);
    if (sent.preflight) {
        request.headers.add("Access-Control-Request-Method", "POST");
        request.headers.add("Access-Control-Request-Headers", "content-type, x-custom");
    }
    return run_coroutine(app.handle(request));
}

void expect_answer(const CorsPolicy& policy, const Exchange& sent, const Expected& expected) {
    const Response response = exchange(policy, sent);
    const std::string context = sent.method + " from " + sent.origin.value_or("(none)");
    EXPECT_EQ(response.status, expected.status) << context;
    // Copies the value into an optional string, so an absent header and an empty one stay distinct
    // in the comparisons.
    auto header = [&](std::string_view name) {
        const auto value = response.headers.get(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    EXPECT_EQ(header("Access-Control-Allow-Origin"), expected.allow_origin) << context;
    EXPECT_EQ(header("Access-Control-Allow-Credentials"), expected.credentials) << context;
    EXPECT_EQ(header("Access-Control-Max-Age"), expected.max_age) << context;
}

const std::string a = "https://a.example";
const std::string b = "https://b.example";

TEST(Cors, OpenPolicyAdmitsAnyOriginWithCredentialsOnlyForTheListedOnes) {
    const auto policy = CorsPolicy::open();
    expect_answer(policy, {"GET", std::nullopt}, {200, std::nullopt, std::nullopt, std::nullopt});
    expect_answer(policy, {"GET", a}, {200, a, std::nullopt, std::nullopt});
    expect_answer(policy, {"OPTIONS", b, true}, {200, b, std::nullopt, "3600"});
    // Listing an origin does not close the open policy to others: b is still answered below, but
    // without the credentials header.
    const auto listing = CorsPolicy::open({a});
    expect_answer(listing, {"POST", a}, {200, a, "true", std::nullopt});
    expect_answer(listing, {"OPTIONS", a, true}, {200, a, "true", "3600"});
    expect_answer(listing, {"POST", b}, {200, b, std::nullopt, std::nullopt});
    expect_answer(listing, {"OPTIONS", b, true}, {200, b, std::nullopt, "3600"});

    const Response preflight = exchange(policy, {"OPTIONS", b, true});
    // The answer names the one method the preflight asked for, not both methods of the route.
    EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "content-type, x-custom");
    EXPECT_EQ(preflight.body, "") << "a preflight never reaches the handler";
}

TEST(Cors, AdminPolicyAdmitsExactlyTheListedOrigins) {
    const auto policy = CorsPolicy::restricted_to({a, b});
    expect_answer(policy, {"GET", a}, {200, a, "true", std::nullopt});
    expect_answer(policy, {"POST", b}, {200, b, "true", std::nullopt});
    // Unlike the open policy, this one sends no Max-Age with a preflight's answer.
    expect_answer(policy, {"OPTIONS", a, true}, {200, a, "true", std::nullopt});
    // This origin begins with the listed a, so comparing prefixes would admit it; the whole origin
    // has to match.
    expect_answer(policy, {"GET", "https://a.example.evil"}, {400, std::nullopt, std::nullopt, std::nullopt});
    expect_answer(policy, {"OPTIONS", "https://c.example", true}, {400, std::nullopt, std::nullopt, std::nullopt});
    // Without an Origin header there is nothing to compare, so the request reaches the handler and
    // gets no CORS headers.
    expect_answer(policy, {"GET", std::nullopt}, {200, std::nullopt, std::nullopt, std::nullopt});
}

TEST(Cors, AdminPolicyWithoutOriginsAdmitsNoCrossOriginRequest) {
    const auto policy = CorsPolicy::restricted_to({});
    expect_answer(policy, {"GET", a}, {400, std::nullopt, std::nullopt, std::nullopt});
    expect_answer(policy, {"OPTIONS", a, true}, {400, std::nullopt, std::nullopt, std::nullopt});
    expect_answer(policy, {"GET", std::nullopt}, {200, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(exchange(policy, {"GET", a}).body, "Origin is not allowed to make this request");
}

TEST(Cors, AdminPolicyLetsPagesOfTheServerItselfThrough) {
    // The list is empty, so whatever passes here does so because its origin equals the request's
    // own scheme and Host.
    const auto policy = CorsPolicy::restricted_to({});
    // Passing as the server's own origin adds no CORS headers, which tells it apart from passing
    // as a listed one.
    const Expected passed{200, std::nullopt, std::nullopt, std::nullopt};
    const Expected refused{400, std::nullopt, std::nullopt, std::nullopt};
    expect_answer(policy, {"POST", "http://127.0.0.1:9999", false, "127.0.0.1:9999"}, passed);
    // The host compares without regard to case.
    expect_answer(policy, {"POST", "http://Auth.Example", false, "auth.example"}, passed);
    // Port 80 is the default of http, so an origin that spells it out equals a Host without a
    // port. The next line has the port on the other side.
    expect_answer(policy, {"POST", "http://auth.example:80", false, "auth.example"}, passed);
    expect_answer(policy, {"POST", "http://auth.example", false, "auth.example:80"}, passed);
    expect_answer(policy, {"POST", "http://[::1]:9999", false, "[::1]:9999"}, passed);
    for (const auto& [origin, host] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:9998", "127.0.0.1:9999"},
             // The scheme counts: a request over plain http is from no https origin.
             {"https://127.0.0.1:9999", "127.0.0.1:9999"},
             {"https://auth.example", "auth.example"},
             {"http://auth.example:443", "auth.example"},
             {"http://[::1]:9998", "[::1]:9999"},
             {"http://auth.example.evil", "auth.example"},
             {"http://auth.example", "auth.example.evil"},
             {"null", "null"},
             {"ftp://auth.example", "auth.example"},
             {"http://", ""},
         }) {
        expect_answer(policy, {"POST", origin, false, host}, refused);
    }
    // Here a is listed and is also the server's own origin. The missing CORS headers show that the
    // own-origin rule decides first.
    expect_answer(CorsPolicy::restricted_to({a}), {"POST", a, false, "a.example", true}, passed);
    // Over plain http the https origin is another one, admitted here as listed.
    expect_answer(CorsPolicy::restricted_to({a}), {"POST", a, false, "a.example"}, {200, a, "true", std::nullopt});

    // Reached over https, the own origin is https.
    expect_answer(policy, {"POST", "https://127.0.0.1:9999", false, "127.0.0.1:9999", true}, passed);
    // Over https the default port is 443, so spelling it out changes nothing, while port 80 two
    // lines below makes a different origin.
    expect_answer(policy, {"POST", "https://auth.example:443", false, "auth.example", true}, passed);
    expect_answer(policy, {"POST", "http://127.0.0.1:9999", false, "127.0.0.1:9999", true}, refused);
    expect_answer(policy, {"POST", "https://auth.example:80", false, "auth.example", true}, refused);
}

}  // namespace
}  // namespace sentrel::http
