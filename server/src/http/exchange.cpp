#include <exception>

#include <boost/asio/this_coro.hpp>

#include "http/exchange.hpp"
#include "http/forwarded_client.hpp"
#include "http/router.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::http {

namespace log = vantor_logger;

namespace {
constexpr std::string_view LOG_TARGET = "sentrel::http::exchange";
}

boost::asio::awaitable<Response> respond(const ConnectionEnv& env, Request& request) {
    std::string failure;
    try {
        Response answer = co_await env.app.handle(request);
        apply_answer_policy(answer, request.path, env.answer_policy());
        co_return answer;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A cancelled request (its HTTP/2 stream was reset) has nobody to answer and failed no one.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return Response{};
    log::error(LOG_TARGET, "respond", {}, "request handling failed for {} {}: {}", request.method, request.path, failure);
    Response answer = Response::from_error(sentrel_client::error::AuthError::Unexpected(failure));
    apply_answer_policy(answer, request.path, env.answer_policy());
    co_return answer;
}

namespace {

// The path and query of a target in origin form ("/a?b") or absolute form
// ("http://host/a?b", which a client talking to a proxy sends).
std::string_view origin_part(std::string_view target) {
    if (target.starts_with('/')) return target;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || target.find_first_of("/?") < scheme_end) return target;
    const auto path = target.find_first_of("/?", scheme_end + 3);
    return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

}  // namespace

void attach_connection(Request& request, const ConnectionEnv& env) {
    request.peer_ip = env.peer_ip;
    request.https = env.tls;
    if (env.from_trusted_proxy) {
        auto client = forwarded_client(request.headers, env.settings.trusted_proxies);
        if (client) request.peer_ip = std::move(*client);
        // A proxy may only add https: what this connection is stays true whatever it says.
        request.https = request.https || forwarded_https(request.headers);
    }
    request.connection_data = &env.data;
    const std::string_view origin = origin_part(request.target);
    const auto query = origin.find('?');
    request.path = origin.substr(0, query);
    if (request.path.empty()) request.path = "/";
    request.query = query == std::string_view::npos ? std::string() : std::string(origin.substr(query + 1));
}

namespace {

std::chrono::milliseconds farewell_time(Farewell farewell) {
    return farewell == Farewell::patient ? std::chrono::seconds(2) : std::chrono::milliseconds(250);
}

}  // namespace

boost::asio::awaitable<void> close_stream(PlainStream& stream, Farewell farewell) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // Closing with unread request bytes would reset the connection and could destroy the last
    // answer (a 413 sent before the body) before the client reads it: drain for a while first.
    const std::size_t drain_limit = farewell == Farewell::patient ? 4 * 1024 * 1024 : 64 * 1024;
    stream.expires_after(farewell_time(farewell));
    char discarded[16 * 1024];
    for (std::size_t drained = 0; drained < drain_limit;) {
        auto [error, received] = co_await stream.async_read_some(boost::asio::buffer(discarded), use_tuple);
        if (error) break;
        drained += received;
    }
}

boost::asio::awaitable<void> close_stream(TlsStream& stream, Farewell farewell) {
    boost::beast::get_lowest_layer(stream).expires_after(farewell == Farewell::patient ? std::chrono::seconds(5)
                                                                                       : farewell_time(farewell));
    co_await stream.async_shutdown(use_tuple);
}

}  // namespace sentrel::http
