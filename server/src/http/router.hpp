#pragma once
// The application of one worker: its scopes and the fallback.
//
// A scope takes a request whose path equals its prefix or continues it with '/'; scopes are
// tried in registration order. Inside a scope the first route whose method and pattern match
// is chosen (a GET route takes HEAD too), then the scope's chain runs (first wrapped runs
// first) around that route's handler, or around the fallback when no route matched.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/chain_link.hpp"
#include "http/endpoint.hpp"
#include "http/handler.hpp"

namespace sentrel::http {

using Methods = std::vector<std::string>;

// One method and path pattern of the route table, "{name}" segments as registered; a route that
// takes every rest of its scope ends in "/*".
struct RouteEntry {
    std::string method;
    std::string path;
    std::string name;  // the route's name, empty for a route that has none
};

class Scope {
public:
    explicit Scope(std::string prefix) : prefix_(std::move(prefix)) {}

    // Appends a middleware to the chain.
    Scope& wrap(ChainLink link);
    // `pattern` is relative to the prefix ("" is the prefix itself); a segment written
    // "{name}" matches one non-empty segment and is handed over as a path parameter.
    Scope& route(Methods methods, std::string_view pattern, Handler handler, std::string name = {});
    // The same for an endpoint function (http/endpoint.hpp)...
    template <EndpointAnswer Answer, class... Body>
    Scope& route(Methods methods, std::string_view pattern, boost::asio::awaitable<Answer> (*function)(Request&, Body...),
                 std::string name = {}) {
        return route(std::move(methods), pattern, endpoint(function), std::move(name));
    }
    // ...and for a method of an endpoint group, which must outlive the scope.
    template <class Group, class Method>
        requires std::is_member_function_pointer_v<Method>
    Scope& route(Methods methods, std::string_view pattern, const Group& group, Method method, std::string name = {}) {
        return route(std::move(methods), pattern, endpoint(group, method), std::move(name));
    }
    // Matches every path inside the scope; the rest after the prefix is the parameter `tail`.
    Scope& route_rest(Methods methods, Handler handler);

    bool takes(std::string_view path) const;
    const std::string& prefix() const { return prefix_; }
    boost::asio::awaitable<Response> serve(Request& request, const Handler& fallback) const;
    // Appends each method of each route, in registration order.
    void list_routes(std::vector<RouteEntry>& out) const;
    // The chain, first to run first.
    const std::vector<ChainLink>& chain() const { return chain_; }

private:
    struct Route {
        Methods methods;
        std::vector<std::string> segments;  // empty when the route matches every rest
        bool any_rest = false;
        Handler handler;
        std::string name;
        std::string pattern;  // the prefix and the segments as registered, "/*" for any rest
    };

    void add_route(Route route);
    const Route* match(Request& request, std::string_view rest) const;

    std::string prefix_;
    std::vector<ChainLink> chain_;
    std::vector<Route> routes_;
};

class App {
public:
    // Every route of every scope (route_table.cpp), for tools that hold its documentation to it.
    std::vector<RouteEntry> route_table() const;

    // Registers a scope after the earlier ones; the reference stays valid.
    Scope& scope(std::string prefix);
    void set_fallback(Handler fallback) { fallback_ = std::move(fallback); }
    // Appends a middleware around the whole application, scopes and fallback alike; the first
    // wrapped runs first.
    void wrap_all(ChainLink link) { outer_.push_back(std::move(link)); }

    const std::deque<Scope>& scopes() const { return scopes_; }
    // The scope that takes `path`, in matching order; nothing when the fallback answers.
    const Scope* scope_for(std::string_view path) const;

    boost::asio::awaitable<Response> handle(Request& request) const;

private:
    boost::asio::awaitable<Response> dispatch(Request& request) const;

    std::deque<Scope> scopes_;
    Handler fallback_;
    std::vector<ChainLink> outer_;
};

}  // namespace sentrel::http
