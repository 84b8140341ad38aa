/*
 * Checks how App picks a handler and which middleware runs before it. The fixture registers scopes
 * whose handlers answer with their own name and path parameters, and whose middleware writes its
 * name to chain. A request goes to the first registered scope that fits its path, through that
 * scope's middleware and then to a matching route or the fallback. The tests read the answer's
 * body for the handler and chain for the middleware, so chain has to be cleared between requests
 * whose order is compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::http {
namespace {

using testing::run_coroutine;

// Answers with its name and the path parameters, so a test sees which handler ran.
Handler named(std::string name) {
    // The coroutine reads name through the closure, so the Handler has to outlive the awaitable it
    // returns.
    return [name](Request& request) -> boost::asio::awaitable<Response> {
        std::string body = name;
        for (const auto& [key, value] : request.path_params) body += " " + key + "=" + value;
        co_return Response::text(200, body);
    };
}

// Records that it ran; refuses when the request carries "X-Refuse".
Middleware recording(std::vector<std::string>& log, std::string name) {
    // log is held by reference and must outlive the middleware; name is copied.
    return [&log, name](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
        // Logging comes before next is called, so the log lists the middleware from the outermost
        // inwards.
        log.push_back(name);
        // Returning without calling next is what ends the chain: neither later middleware nor the
        // handler runs.
        if (request.header("X-Refuse")) co_return Response::text(401, "refused by " + name);
        co_return co_await next(request);
    };
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        app.scope("/public").route({"GET"}, "/version", named("version"));
        // This scope has to be registered before /admins, whose prefix also fits these paths and
        // would otherwise take them.
        app.scope("/admins/realms")
            .wrap(recording(chain, "realms-cors"))
            .route({"POST"}, "", named("create_realm"))
            .route({"GET"}, "/{realm_id}", named("get_realm"))
            .route({"GET"}, "", named("list_realms"));
        app.scope("/admins")
            .wrap(recording(chain, "cors"))
            .wrap(recording(chain, "auth"))
            .route({"GET"}, "/userpass", named("list_all_userpass"))
            .route({"GET"}, "/{admin_id}", named("get_admin"))
            .route({"PUT"}, "/{admin_id}/realms/{realm_id}", named("add_admin_to_realm"));
        app.scope("/auth/approle/login").route({"PUT", "POST"}, "", named("approle_login"));
        app.scope("/auth/approle").route({"GET"}, "/role", named("approle_list_roles"));
        app.scope("/ui").route_rest({"GET"}, named("ui"));
        app.set_fallback(named("fallback"));
    }

    std::string answer(std::string method, std::string path, bool refuse = false) {
        Request request;
        request.method = std::move(method);
        request.path = std::move(path);
        if (refuse) request.headers.add("X-Refuse", "1");
        // Returns the body alone, which names the handler that ran or the middleware that refused.
        return run_coroutine(app.handle(request)).body;
    }

    App app;
    std::vector<std::string> chain;
};

TEST_F(RouterTest, PicksScopeAndRouteInRegistrationOrder) {
    // A scope's prefix ends at a segment border: /admins/realmsx is not in /admins/realms and
    // becomes an admin_id instead. HEAD is served by a GET route, so it falls back on the login
    // path, which has PUT and POST only. The tail parameter of route_rest keeps its leading slash.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"GET", "/public/version"}, "version"},
        {{"DELETE", "/public/version"}, "fallback"},
        {{"GET", "/public/version/"}, "fallback"},
        {{"GET", "/publicversion"}, "fallback"},
        {{"GET", "/admins/realms"}, "list_realms"},
        {{"POST", "/admins/realms"}, "create_realm"},
        {{"GET", "/admins/realms/x"}, "get_realm realm_id=x"},
        {{"GET", "/admins/realms/my%20realm"}, "get_realm realm_id=my realm"},
        {{"GET", "/admins/userpass"}, "list_all_userpass"},
        {{"GET", "/admins/realmsx"}, "get_admin admin_id=realmsx"},
        {{"PUT", "/admins/a1/realms/r1"}, "add_admin_to_realm admin_id=a1 realm_id=r1"},
        {{"GET", "/admins//realms"}, "fallback"},
        {{"PUT", "/auth/approle/login"}, "approle_login"},
        {{"POST", "/auth/approle/login"}, "approle_login"},
        {{"GET", "/auth/approle/login"}, "fallback"},
        {{"GET", "/auth/approle/role"}, "approle_list_roles"},
        {{"HEAD", "/public/version"}, "version"},
        {{"HEAD", "/admins/realms/x"}, "get_realm realm_id=x"},
        {{"HEAD", "/admins/realms"}, "list_realms"},
        {{"HEAD", "/auth/approle/login"}, "fallback"},
        {{"OPTIONS", "/public/version"}, "fallback"},
        {{"HEAD", "/ui/app.js"}, "ui tail=/app.js"},
        {{"GET", "/"}, "fallback"},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ(answer(request.first, request.second), expected) << request.first << " " << request.second;
}

TEST_F(RouterTest, ChainRunsFirstListedFirstAndAlsoBeforeTheFallback) {
    EXPECT_EQ(answer("GET", "/admins/a1"), "get_admin admin_id=a1");
    EXPECT_EQ(chain, (std::vector<std::string>{"cors", "auth"}));

    chain.clear();
    // No route has this shape, yet the path lies within /admins, so that scope's middleware still
    // runs before the fallback.
    EXPECT_EQ(answer("GET", "/admins/nowhere/deep"), "fallback");
    EXPECT_EQ(chain, (std::vector<std::string>{"cors", "auth"}));

    chain.clear();
    EXPECT_EQ(answer("GET", "/admins/realms/x"), "get_realm realm_id=x");
    // Only the chosen scope's middleware runs; the chain of the enclosing /admins path is not
    // added to it.
    EXPECT_EQ(chain, std::vector<std::string>{"realms-cors"}) << "a deeper scope registered first wins";
}

TEST_F(RouterTest, RefusingMiddlewareEndsTheChain) {
    EXPECT_EQ(answer("GET", "/admins/nowhere/deep", true), "refused by cors");
    EXPECT_EQ(chain, std::vector<std::string>{"cors"});
}

TEST_F(RouterTest, PathParametersMustDecodeToTextWithoutNul) {
    // Segments are percent-decoded and then checked as UTF-8. %C3%A9 gives U+00E9 and passes.
    // %C0%AF would give 0x2F, which fits in one byte, so the two-byte form is refused.
    // %F4%90%80%80 would give 0x110000, one past the last code point.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"caf%C3%A9", true},           // two-byte sequence
        {"%E2%82%AC%F0%9F%94%91", true},  // three- and four-byte sequences
        {"%FF", false},
        {"a%00b", false},
        {"%C0%AF", false},        // overlong '/'
        {"%E0%80%AF", false},     // overlong, three bytes
        {"%ED%A0%80", false},     // UTF-16 surrogate
        {"%F4%90%80%80", false},  // past U+10FFFF
        {"%E2%82", false},        // truncated
        {"%80", false},           // lone continuation byte
    };
    for (const auto& [segment, valid] : cases) {
        // Clears the names left by the previous valid segment, as the check for an empty chain
        // would otherwise fail.
        chain.clear();
        Request request;
        request.method = "GET";
        request.path = "/admins/realms/" + segment;
        const Response response = run_coroutine(app.handle(request));
        if (valid) {
            EXPECT_EQ(response.status, 200) << segment;
            continue;
        }
        EXPECT_EQ(response.status, 400) << segment;
        EXPECT_EQ(response.body, "Bad Request: path parameter is not valid UTF-8 text") << segment;
        EXPECT_EQ(response.headers.get("Content-Type"), text_content_type) << segment;
        // The scope has middleware, so an empty chain shows that parameters are decoded before the
        // chain starts.
        EXPECT_TRUE(chain.empty()) << segment << ": no middleware runs for a refused parameter";
    }
}

}  // namespace
}  // namespace sentrel::http
