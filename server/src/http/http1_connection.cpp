// HTTP/1.1 over a plain or TLS stream: one request at a time, keep-alive between them.

#include <boost/beast/http.hpp>

#include "http/connection.hpp"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace sentrel::http {

namespace {

constexpr std::size_t header_limit = 32 * 1024;

Request to_request(bhttp::request<bhttp::string_body>&& message, const ConnectionEnv& env) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    request.body = std::move(message.body());
    attach_connection(request, env);
    return request;
}

template <class Stream>
boost::asio::awaitable<bool> write_response(Stream& stream, Response response, bool head_only, bool keep_alive,
                                            const ServerSettings& settings) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), 11};
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(settings.keep_alive);
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    if (head_only) {
        auto [error, sent] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
        co_return !error;
    }
    auto [error, sent] = co_await bhttp::async_write(stream, serializer, use_tuple);
    co_return !error;
}

// The answer to a request that could not be read, if one is owed.
std::optional<Response> unreadable_request_answer(const boost::system::error_code& error, std::size_t body_limit) {
    if (error == bhttp::error::body_limit) return payload_too_large(body_limit);
    if (error == bhttp::error::header_limit) return Response::text(431, "Request header fields too large");
    if (error == beast::error::timeout) return Response::text(408, "Request timed out");
    if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) return std::nullopt;
    if (error.category() == boost::system::error_code(bhttp::error::bad_target).category())
        return Response::text(400, "Bad request");
    return std::nullopt;
}

}  // namespace

template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, ConnectionEnv& env,
                                         WorkerConnections& worker) {
    const ServerSettings& settings = env.settings;
    auto& lowest = beast::get_lowest_layer(stream);
    bool idle = true;
    DrainRegistration registration(worker, [&] {
        if (idle) lowest.cancel();
    });

    bool first = true;
    lowest.expires_after(settings.request_head_timeout);
    while (!env.draining) {
        if (buffer.size() == 0) {
            if (!first) lowest.expires_after(settings.keep_alive);
            idle = true;
            auto [error, received] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
            idle = false;
            if (error) break;
            buffer.commit(received);
        }
        if (!first) lowest.expires_after(settings.request_head_timeout);
        first = false;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(settings.max_body_bytes);
        auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        if (!head_error) {
            const auto declared = parser.content_length();
            if (declared && *declared > settings.max_body_bytes) head_error = bhttp::error::body_limit;
        }
        if (!head_error) {
            if (const auto expect = parser.get()[bhttp::field::expect]; iequals(expect, "100-continue")) {
                bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
                co_await bhttp::async_write(stream, proceed, use_tuple);
            }
            lowest.expires_after(settings.keep_alive);
            auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
            head_error = body_error;
        }
        if (head_error) {
            if (auto answer = unreadable_request_answer(head_error, settings.max_body_bytes))
                co_await write_response(stream, std::move(*answer), false, false, settings);
            break;
        }

        const bool keep_alive = parser.get().keep_alive();
        Request request = to_request(parser.release(), env);
        Response response = co_await respond(env.app, request);
        if (!co_await write_response(stream, std::move(response), request.method == "HEAD",
                                     keep_alive && !env.draining, settings))
            co_return;
        if (!keep_alive) break;
    }
    co_await close_stream(stream);
}

template boost::asio::awaitable<void> serve_http1(PlainStream&, beast::flat_buffer&, ConnectionEnv&, WorkerConnections&);
template boost::asio::awaitable<void> serve_http1(TlsStream&, beast::flat_buffer&, ConnectionEnv&, WorkerConnections&);

}  // namespace sentrel::http
