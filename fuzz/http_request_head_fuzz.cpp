// An HTTP/1.1 request head as a connection reads it: the parser with the server's header
// limit, then the request record (from a trusted proxy) and the router, whose answers must stay
// valid UTF-8 JSON.

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <nlohmann/json.hpp>

#include "http/exchange.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"
#include "http/send_budget.hpp"

namespace {

namespace bhttp = boost::beast::http;
using sentrel::http::Request;
using sentrel::http::Response;

// Echoes the decoded path parameters, as handlers that name a resource in their answer do.
boost::asio::awaitable<Response> echo_parameters(Request& request) {
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& [name, value] : request.path_params) shown[name] = value;
    co_return Response::json(200, shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

const sentrel::http::App& app() {
    static const sentrel::http::App built = [] {
        sentrel::http::App app;
        app.scope("/admins").route({"GET", "PUT", "DELETE"}, "/realms/{id}", echo_parameters);
        app.scope("/realms").route({"GET", "POST"}, "/{realm}/userpass/{name}", echo_parameters);
        app.scope("/public").route_rest({"GET"}, echo_parameters);
        app.set_fallback([](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(404, ""); });
        return app;
    }();
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(32 * 1024);
    boost::system::error_code error;
    parser.put(boost::asio::buffer(data, size), error);
    if (error || !parser.is_header_done()) return 0;
    const auto& message = parser.get();

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    // From a trusted proxy, so that its forwarding headers are read too.
    static const sentrel::http::ServerSettings settings = [] {
        sentrel::http::ServerSettings trusting;
        const std::string loopback[] = {"127.0.0.0/8"};
        trusting.trusted_proxies = *sentrel::base::IpNetworks::parse(loopback);
        return trusting;
    }();
    const std::atomic<bool> draining{false};
    sentrel::http::BodyBudget body_budget{settings.body_budget_bytes};
    sentrel::http::SendBudget send_budget{sentrel::http::max_process_queued_bytes};
    const sentrel::http::ConnectionEnv env{app(), settings, draining, body_budget, send_budget, "127.0.0.1", false, true, {}};
    sentrel::http::attach_connection(request, env);

    boost::asio::io_context context;
    boost::asio::co_spawn(
        context,
        [&request, &env]() -> boost::asio::awaitable<void> {
            const Response answer = co_await sentrel::http::respond(env, request);
            if (answer.status == 200) (void)nlohmann::json::parse(answer.body);  // throws on invalid UTF-8
        },
        [](std::exception_ptr failure) {
            if (failure) std::abort();
        });
    context.run();
    return 0;
}
