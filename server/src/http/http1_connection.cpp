// HTTP/1.1 over a plain or TLS stream: one request at a time, keep-alive between them.

#include <boost/beast/http.hpp>

#include "http/connection.hpp"
#include "http/http1_head.hpp"
#include "http/limits.hpp"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace sentrel::http {

namespace {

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

std::string_view pending_bytes(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Clients may send an empty line before a request line (after a body, say); it is no request.
void drop_empty_lines(beast::flat_buffer& buffer) {
    std::size_t empty = 0;
    while (pending_bytes(buffer).substr(empty).starts_with("\r\n")) empty += 2;
    buffer.consume(empty);
}

// Reads until the buffer holds the start of a request. `idle` is set while nothing of one has
// arrived, so that a drain may close the connection. Without `head_clock_running`, the head
// time-out starts with the first byte received.
template <class Stream>
boost::asio::awaitable<bool> await_request_start(Stream& stream, beast::flat_buffer& buffer, bool& idle,
                                                 const ServerSettings& settings, bool head_clock_running) {
    while (true) {
        drop_empty_lines(buffer);
        if (buffer.size() > 0 && pending_bytes(buffer) != "\r") co_return true;
        idle = true;
        auto [error, received] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
        idle = false;
        if (error) co_return false;
        buffer.commit(received);
        if (!head_clock_running) beast::get_lowest_layer(stream).expires_after(settings.request_head_timeout);
        head_clock_running = true;
    }
}

// A line of chunk framing ending in a bare LF. Only framing is left unparsed: the parser takes
// every chunk byte it is given.
bool has_bare_line_feed(std::string_view framing) {
    for (std::size_t at = framing.find('\n'); at != std::string_view::npos; at = framing.find('\n', at + 1))
        if (at == 0 || framing[at - 1] != '\r') return true;
    return false;
}

// Reads the body. A chunk line ending in a bare LF is refused at once, rather than waiting for a
// CR that never comes.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                                            bhttp::request_parser<bhttp::string_body>& parser) {
    while (!parser.is_done()) {
        boost::system::error_code error;
        const std::size_t parsed = parser.put(buffer.data(), error);
        buffer.consume(parsed);
        if (error && error != bhttp::error::need_more) co_return error;
        if (parser.is_done()) break;
        if (parsed > 0 && buffer.size() > 0) continue;
        if (parser.chunked() && has_bare_line_feed(pending_bytes(buffer))) co_return bhttp::error::bad_chunk;
        auto [read_error, received] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
        if (read_error) co_return read_error == boost::asio::error::eof ? bhttp::error::partial_message : read_error;
        buffer.commit(received);
    }
    co_return boost::system::error_code{};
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

    // The first head's time-out runs from the accept; later ones from their first byte.
    lowest.expires_after(settings.request_head_timeout);
    for (bool first = true; !env.draining; first = false) {
        const bool head_clock_running = first || buffer.size() > 0;
        if (!first) lowest.expires_after(head_clock_running ? settings.request_head_timeout : settings.keep_alive);
        if (!co_await await_request_start(stream, buffer, idle, settings, head_clock_running)) break;

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(max_request_head_bytes);
        parser.body_limit(settings.max_body_bytes);
        auto [error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        if (!error) {
            const auto declared = parser.content_length();
            if (declared && *declared > settings.max_body_bytes) error = bhttp::error::body_limit;
        }
        std::optional<Response> refusal;
        if (error)
            refusal = unreadable_request_answer(error, settings.max_body_bytes);
        else
            refusal = refuse_http1_head(parser.get().base());
        if (!error && !refusal) {
            if (const auto expect = parser.get()[bhttp::field::expect]; iequals(expect, "100-continue")) {
                bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
                co_await bhttp::async_write(stream, proceed, use_tuple);
            }
            lowest.expires_after(settings.keep_alive);
            error = co_await read_body(stream, buffer, parser);
            if (error) refusal = unreadable_request_answer(error, settings.max_body_bytes);
        }
        if (error || refusal) {
            if (refusal) co_await write_response(stream, std::move(*refusal), false, false, settings);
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
