/*
 * Wraps each request in a server span. The span is opened under the parent given by the
 * traceparent header, if there is one, and made the current context while the inner chain runs.
 * Once the response is back it gets its final name and its attributes, because the route and the
 * status are not known before.
 */
#include "middleware/request_tracing.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "vantor_logger/trace_context.hpp"

namespace sentrel::middleware {
namespace {

namespace log = vantor_logger;

// A span's name and method attribute take only these; any other method is "_OTHER", so that a
// client cannot make names up.
constexpr std::array<std::string_view, 9> known_methods{"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                        "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The comparison is exact, so "get" in lower case becomes "_OTHER".
std::string_view method_of(const http::Request& request) {
    const bool known = std::ranges::find(known_methods, request.method) != known_methods.end();
    return known ? std::string_view(request.method) : "_OTHER";
}

// GET with route "/a" gives "GET /a", GET without a route gives "GET", and an unlisted method
// gives "HTTP" whatever the route.
std::string span_name(std::string_view method, std::string_view route) {
    if (method == "_OTHER") return "HTTP";
    std::string name(method);
    if (!route.empty()) {
        name += ' ';
        name += route;
    }
    return name;
}

boost::asio::awaitable<http::Response> traced(http::Request& request, const http::Handler& next) {
    std::optional<log::TraceContext> parent;
    if (const auto traceparent = request.header("traceparent")) parent = log::parse_traceparent(*traceparent);
    const std::string_view method = method_of(request);
    // The route is still empty at this point, so the span starts with the method alone as its
    // name.
    log::ExportedSpan span(span_name(method, {}), log::SpanKind::Server, parent);
    log::set_current_trace_context(span.context());
    http::Response response = co_await next(request);
    // The current context is reset as soon as the chain is done, so that later work is not
    // attached to this request's span.
    log::set_current_trace_context(std::nullopt);
    // The route is known once the router has chosen it.
    span.rename(span_name(method, request.route));
    span.set_attribute("http.request.method", std::string(method));
    if (!request.route.empty()) span.set_attribute("http.route", std::string(request.route));
    span.set_attribute("http.response.status_code", static_cast<std::int64_t>(response.status));
    span.set_attribute("client.address", request.peer_ip);
    co_return response;
}

}  // namespace

http::Middleware request_tracing() { return traced; }

}  // namespace sentrel::middleware
