// HTTP/1.1 over a plain or TLS stream: one request at a time, keep-alive between them.

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include "http/exchange.hpp"
#include "http/drained_reads.hpp"
#include "http/http1_answer_head.hpp"
#include "http/http1_head.hpp"
#include "http/limits.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace sentrel::http {

namespace {

// A string body that grows with the bytes received: a declared length sets nothing aside.
struct GrowingStringBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool is_request, class Fields>
        reader(bhttp::header<is_request, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::system::error_code& error) {
            error = {};
            std::size_t taken = 0;
            for (const auto piece : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(piece.data()), piece.size());
                taken += piece.size();
            }
            return taken;
        }
        void finish(boost::system::error_code& error) { error = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = bhttp::request_parser<GrowingStringBody>;

// The request as its head describes it. Taken before the body is read, so that trailer fields,
// which the parser adds to the same field list, never pass for header fields.
Request request_from_head(const bhttp::request_header<>& head, const ConnectionEnv& env) {
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) request.headers.add(field.name_string(), field.value());
    attach_connection(request, env);
    return request;
}

// What a body being read shares with the budget, whose calls arrive posted to this thread, and
// with the watch over its pace.
struct BodyReception {
    BodyReception(asio::any_io_executor executor, beast::tcp_stream& socket)
        : room(executor), pace(executor), socket(socket) {}

    // Waits for room in the budget; woken when memory is given back.
    asio::steady_timer room;
    // Ends each interval in which the body must bring its minimum of bytes.
    asio::steady_timer pace;
    beast::tcp_stream& socket;
    // The budget picked this body to be failed for another.
    bool evicted = false;
    // Bytes received in the current interval; while the body waits for room, the server is
    // the one not reading, and the interval is not held against the client.
    std::size_t arrived = 0;
    bool waiting_for_room = false;
    bool too_slow = false;

    static void watch_pace(const std::shared_ptr<BodyReception>& reception, const ServerSettings& settings) {
        reception->pace.expires_after(settings.min_body_interval);
        reception->pace.async_wait([weak = std::weak_ptr(reception), &settings](const boost::system::error_code& error) {
            const auto alive = weak.lock();
            if (error || !alive) return;
            if (!alive->waiting_for_room && alive->arrived < settings.min_body_bytes) {
                alive->too_slow = true;
                alive->socket.cancel();
                return;
            }
            alive->arrived = 0;
            watch_pace(alive, settings);
        });
    }

    // A call for the budget that posts `action` to the reception's thread, if it still exists.
    static std::function<void()> posting(const std::shared_ptr<BodyReception>& reception,
                                         void (*action)(BodyReception&)) {
        return [executor = reception->room.get_executor(), weak = std::weak_ptr(reception), action] {
            asio::post(executor, [weak, action] {
                if (const auto alive = weak.lock()) action(*alive);
            });
        };
    }
    static void wake(BodyReception& reception) { reception.room.cancel(); }
    static void evict(BodyReception& reception) {
        reception.evicted = true;
        reception.room.cancel();
        reception.socket.cancel();
    }
};

// Waits until the budget has room again. A wait that lasts `limit` has the body that has held the
// most for the longest failed and waits on; false when that body is this one, or it was failed.
asio::awaitable<bool> wait_for_room(BodyBudget& budget, BodyBudget::Share& share,
                                    const std::shared_ptr<BodyReception>& reception, std::chrono::seconds limit) {
    const BodyBudget::Subscription subscription(budget, BodyReception::posting(reception, &BodyReception::wake));
    while (!reception->evicted && !budget.has_room()) {
        reception->room.expires_after(limit);
        auto [error] = co_await reception->room.async_wait(use_tuple);
        if (!error && !budget.evict_for(share)) co_return false;
    }
    co_return !reception->evicted;
}

// The body is sent from where the response holds it, shared or its own, without a copy.
using ResponseBody = bhttp::span_body<const char>;

using AnswerBuffers = std::array<asio::const_buffer, 2>;

// Writes what the socket takes at once, without waiting; the bytes written. An answer that fits
// in the send buffer, the usual case, then needs no write deadline and no turn of the event loop.
template <class Stream>
std::size_t write_at_once(Stream&, const AnswerBuffers&) {
    return 0;
}

template <>
std::size_t write_at_once(PlainStream& stream, const AnswerBuffers& buffers) {
    boost::system::error_code error;
    // The socket is non-blocking (see run_connection): this never waits.
    return stream.socket().write_some(buffers, error);
}

template <class Stream>
boost::asio::awaitable<bool> write_response(Stream& stream, Response response, bool head_only, bool keep_alive,
                                            ConnectionEnv& env) {
    const std::string_view payload = response.payload();
    const auto head = plain_http1_head(response, payload.size(), keep_alive);
    // Head and body in one write.
    const AnswerBuffers buffers{asio::buffer(head ? std::string_view(*head) : std::string_view()),
                                asio::buffer(head_only ? std::string_view() : payload)};
    beast::buffers_suffix<AnswerBuffers> rest(buffers);
    if (head) {
        rest.consume(write_at_once(stream, buffers));
        if (beast::buffer_bytes(rest) == 0) co_return true;
    }
    SendBudget::Charge queued(env.send_budget);
    queued.add(response.body.size());
    beast::get_lowest_layer(stream).expires_after(env.settings.keep_alive);
    if (head) {
        auto [error, sent] = co_await asio::async_write(stream, rest, use_tuple);
        co_return !error;
    }
    bhttp::response<ResponseBody> message{static_cast<bhttp::status>(response.status), 11};
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
    message.body() = {payload.data(), payload.size()};
    message.keep_alive(keep_alive);
    message.prepare_payload();
    bhttp::response_serializer<ResponseBody> serializer{message};
    if (head_only) {
        auto [error, sent] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
        co_return !error;
    }
    auto [error, sent] = co_await bhttp::async_write(stream, serializer, use_tuple);
    co_return !error;
}

// The marker of a body that found no room in the budget.
const boost::system::error_code no_room = make_error_code(boost::system::errc::no_buffer_space);

// The answer to a request that could not be read, if one is owed.
std::optional<Response> unreadable_request_answer(const boost::system::error_code& error,
                                                  const ServerSettings& settings) {
    if (error == bhttp::error::body_limit) return payload_too_large(settings.max_body_bytes);
    if (error == no_room) return no_room_for_body(settings.body_budget_wait);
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

// Reads until the buffer holds the start of a request. The connection is idle while nothing of
// one has arrived, so that a drain may close it. Without
// `head_clock_running`, the head time-out starts with the first byte received.
template <class Stream, class SetIdle>
boost::asio::awaitable<bool> await_request_start(Stream& stream, beast::flat_buffer& buffer, SetIdle set_idle,
                                                 const ServerSettings& settings, bool head_clock_running) {
    while (true) {
        drop_empty_lines(buffer);
        if (buffer.size() > 0 && pending_bytes(buffer) != "\r") co_return true;
        set_idle(true);
        auto [error, received] = co_await stream.async_read_some(DrainedReadBuffer(buffer.prepare(4096)), use_tuple);
        set_idle(false);
        if (error) co_return false;
        buffer.commit(received);
        if (!head_clock_running) beast::get_lowest_layer(stream).expires_after(settings.request_head_timeout);
        head_clock_running = true;
    }
}

// Parses the head from the bytes already received, reading more only while it is incomplete:
// a head that arrived whole, the usual case, costs no turn of the event loop. The parser
// bounds only the part of the head it has not taken yet, so the fields it took from earlier
// reads are counted here.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                            RequestParser& parser) {
    std::size_t parsed = 0;
    while (true) {
        boost::system::error_code error;
        const std::size_t taken = parser.put(buffer.data(), error);
        buffer.consume(taken);
        parsed += taken;
        const bool complete = parser.is_header_done();
        if (parsed + (complete ? 0 : buffer.size()) > max_request_head_bytes) co_return bhttp::error::header_limit;
        if (complete) co_return boost::system::error_code{};
        if (error != bhttp::error::need_more) co_return error;
        auto [read_error, received] =
            co_await stream.async_read_some(DrainedReadBuffer(buffer.prepare(4096)), use_tuple);
        if (read_error == asio::error::eof)
            co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        if (read_error) co_return read_error;
        buffer.commit(received);
    }
}

// A line of chunk framing ending in a bare LF. Only framing is left unparsed: the parser takes
// every chunk byte it is given.
bool has_bare_line_feed(std::string_view framing) {
    for (std::size_t at = framing.find('\n'); at != std::string_view::npos; at = framing.find('\n', at + 1))
        if (at == 0 || framing[at - 1] != '\r') return true;
    return false;
}

// Reads the body, charging the budget for its memory from the first byte on; its time-out runs
// from that byte too, and its pace is watched from the end of the head. A chunk line ending in a
// bare LF is refused at once, rather than waiting for a CR that never comes.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                                            RequestParser& parser, const ConnectionEnv& env,
                                                            std::optional<BodyBudget::Share>& share) {
    if (parser.is_done()) co_return boost::system::error_code{};
    auto& socket = beast::get_lowest_layer(stream);
    const auto reception = std::make_shared<BodyReception>(stream.get_executor(), socket);
    const bool paced = env.settings.min_body_bytes > 0;
    if (paced) {
        reception->arrived = buffer.size();
        BodyReception::watch_pace(reception, env.settings);
    }
    while (!parser.is_done()) {
        if (!share && buffer.size() > 0) {
            share.emplace(env.body_budget, BodyReception::posting(reception, &BodyReception::evict));
            socket.expires_after(env.settings.body_timeout);
        }
        boost::system::error_code error;
        const std::size_t parsed = parser.put(buffer.data(), error);
        buffer.consume(parsed);
        if (error && error != bhttp::error::need_more) co_return error;
        const bool room = !share || share->hold(parser.get().body().capacity());
        if (parser.is_done()) break;
        if (parsed > 0 && buffer.size() > 0) continue;
        if (parser.chunked() && has_bare_line_feed(pending_bytes(buffer))) co_return bhttp::error::bad_chunk;
        if (!room) {
            reception->waiting_for_room = true;
            const bool found_room = co_await wait_for_room(env.body_budget, *share, reception, env.settings.body_budget_wait);
            reception->waiting_for_room = false;
            if (!found_room) co_return no_room;
            // The interval starts again once the server reads again.
            reception->arrived = 0;
            if (paced) BodyReception::watch_pace(reception, env.settings);
        }
        auto [read_error, received] =
            co_await stream.async_read_some(DrainedReadBuffer(buffer.prepare(16 * 1024)), use_tuple);
        if (reception->evicted) co_return no_room;
        if (reception->too_slow) co_return beast::error::timeout;
        reception->arrived += received;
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
    // No byte of a request has arrived: a drain closes the connection at once.
    bool idle = true;
    ConnectionRegistration registration(
        worker, [&] { if (idle) lowest.cancel(); }, [&] { lowest.close(); }, ConnectionHold::partial_head, env.accepted_at);
    const auto set_idle = [&](bool now_idle) { idle = now_idle; };

    // The first head's time-out runs from the accept; later ones from their first byte.
    for (bool first = true; !env.draining; first = false) {
        const bool head_clock_running = first || buffer.size() > 0;
        if (!first) {
            lowest.expires_after(head_clock_running ? settings.request_head_timeout : settings.keep_alive);
            registration.hold(ConnectionHold::nothing);
        }
        if (!co_await await_request_start(stream, buffer, set_idle, settings, head_clock_running)) break;
        registration.hold(ConnectionHold::partial_head);

        RequestParser parser;
        parser.header_limit(max_request_head_bytes);
        parser.body_limit(settings.max_body_bytes);
        auto error = co_await read_head(stream, buffer, parser);
        registration.hold(ConnectionHold::request);
        if (!error) {
            const auto declared = parser.content_length();
            if (declared && *declared > settings.max_body_bytes) error = bhttp::error::body_limit;
        }
        std::optional<Response> refusal;
        if (error)
            refusal = unreadable_request_answer(error, settings);
        else
            refusal = refuse_http1_head(parser.get().base());
        if (error || refusal) {
            if (refusal) co_await write_response(stream, std::move(*refusal), false, false, env);
            break;
        }

        Request request = request_from_head(parser.get().base(), env);
        const bool keep_alive = parser.keep_alive();
        // An HTTP/1.0 client does not know the interim answer, and its expectation is to be ignored.
        if (parser.get().version() >= 11 && iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
            co_await bhttp::async_write(stream, proceed, use_tuple);
        }
        lowest.expires_after(settings.keep_alive);
        std::optional<BodyBudget::Share> body_share;
        error = co_await read_body(stream, buffer, parser, env, body_share);
        if (error) {
            if (auto answer = unreadable_request_answer(error, settings)) {
                apply_answer_policy(*answer, "", env.answer_policy());
                co_await write_response(stream, std::move(*answer), false, false, env);
            }
            break;
        }
        if (body_share) body_share->settle();

        request.body = std::move(parser.get().body());
        Response response = co_await respond(env, request);
        // The handler's awaits must have brought it back to the connection's loop.
        worker.loop.check();
        if (!co_await write_response(stream, std::move(response), request.method == "HEAD",
                                     keep_alive && !env.draining, env))
            co_return;
        if (!keep_alive) break;
        if (env.send_budget.over()) co_await env.send_budget.wait_for_room();
    }
    co_await close_stream(stream);
}

template boost::asio::awaitable<void> serve_http1(PlainStream&, beast::flat_buffer&, ConnectionEnv&, WorkerConnections&);
template boost::asio::awaitable<void> serve_http1(TlsStream&, beast::flat_buffer&, ConnectionEnv&, WorkerConnections&);

}  // namespace sentrel::http
