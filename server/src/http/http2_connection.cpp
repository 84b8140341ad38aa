// HTTP/2 over a plain (prior knowledge) or TLS (ALPN "h2") stream, on nghttp2. Streams are
// answered concurrently on the connection's worker; one writer drains the session's output.

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "http/connection.hpp"

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace sentrel::http {

namespace {

struct StreamState {
    Request request;
    bool too_large = false;
    bool head_only = false;
    std::string body;
    std::size_t sent = 0;
};

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_connection_specific(std::string_view name) {
    return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "transfer-encoding") ||
           iequals(name, "upgrade") || iequals(name, "proxy-connection");
}

nghttp2_nv header_pair(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

template <class Stream>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
public:
    Http2Connection(Stream stream, std::shared_ptr<ConnectionEnv> env)
        : stream_(std::move(stream)), env_(std::move(env)) {}
    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(beast::flat_buffer buffer, WorkerConnections& worker) {
        if (!open_session()) co_return;
        DrainRegistration registration(worker, [this] { drain(); });
        bool alive = feed(buffer.data());
        buffer.consume(buffer.size());
        flush();
        auto& lowest = beast::get_lowest_layer(stream_);
        std::array<std::uint8_t, 16 * 1024> chunk{};
        while (alive && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
            lowest.expires_after(env_->settings.keep_alive);
            auto [error, received] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
            if (error) break;
            alive = feed(asio::buffer(chunk.data(), received));
            flush();
        }
        closed_ = true;
        co_await close_stream(stream_);
    }

private:
    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        const int created = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) return false;
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
    }

    bool feed(asio::const_buffer data) {
        const auto consumed =
            nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data.data()), data.size());
        return consumed >= 0;
    }

    void drain() {
        draining_ = true;
        if (streams_.empty()) {
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            flush();
        }
    }

    void flush() {
        if (writing_ || closed_) return;
        writing_ = true;
        asio::co_spawn(stream_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self) {
        std::string pending;
        while (!self->closed_) {
            pending.clear();
            const std::uint8_t* data = nullptr;
            ssize_t length = 0;
            while ((length = nghttp2_session_mem_send(self->session_, &data)) > 0 && pending.size() < 64 * 1024)
                pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            if (length > 0) pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            if (length < 0) self->closed_ = true;
            if (pending.empty()) break;
            auto [error, written] = co_await asio::async_write(self->stream_, asio::buffer(pending), use_tuple);
            if (error) self->closed_ = true;
        }
        self->writing_ = false;
        if (self->closed_ ||
            (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)))
            beast::get_lowest_layer(self->stream_).cancel();
    }

    static asio::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                        std::shared_ptr<StreamState> state) {
        // Kept out of a conditional expression: GCC 12 mishandles co_await inside one.
        Response response;
        if (state->too_large)
            response = payload_too_large(self->env_->settings.max_body_bytes);
        else
            response = co_await respond(self->env_->app, state->request);
        auto open = self->streams_.find(id);
        if (self->closed_ || open == self->streams_.end() || open->second != state) co_return;
        self->submit(id, *state, std::move(response));
        self->flush();
    }

    void submit(std::int32_t id, StreamState& state, Response response) {
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(response.status));
        for (const auto& [name, value] : response.headers.fields())
            if (!is_connection_specific(name)) fields.emplace_back(lower_case(name), value);
        fields.emplace_back("content-length", std::to_string(response.body.size()));
        std::vector<nghttp2_nv> pairs;
        for (const auto& [name, value] : fields) pairs.push_back(header_pair(name, value));

        state.body = state.head_only ? std::string() : std::move(response.body);
        nghttp2_data_provider provider{};
        provider.source.ptr = &state;
        provider.read_callback = &read_body;
        nghttp2_submit_response(session_, id, pairs.data(), pairs.size(), state.body.empty() ? nullptr : &provider);
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& state = *static_cast<StreamState*>(source->ptr);
        const std::size_t count = std::min(length, state.body.size() - state.sent);
        std::copy_n(state.body.data() + state.sent, count, out);
        state.sent += count;
        if (state.sent == state.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    static Http2Connection& self_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            self_of(user_data).streams_[frame->hd.stream_id] = std::make_shared<StreamState>();
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                         std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                         std::uint8_t, void* user_data) {
        auto& self = self_of(user_data);
        auto found = self.streams_.find(frame->hd.stream_id);
        if (found == self.streams_.end()) return 0;
        Request& request = found->second->request;
        const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
        const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
        if (name == ":method") {
            request.method = value;
        } else if (name == ":path") {
            request.target = value;
        } else if (name == ":authority") {
            request.headers.set("host", value);
        } else if (name == "cookie" && request.headers.get("cookie")) {
            // Cookie crumbs of separate fields join into one header, as in HTTP/1.1.
            request.headers.set("cookie", std::string(*request.headers.get("cookie")) + "; " + std::string(value));
        } else if (!name.starts_with(':')) {
            request.headers.add(name, value);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* user_data) {
        auto& self = self_of(user_data);
        auto found = self.streams_.find(id);
        if (found == self.streams_.end()) return 0;
        StreamState& state = *found->second;
        if (state.request.body.size() + length > self.env_->settings.max_body_bytes) {
            state.too_large = true;
            state.request.body.clear();
        } else if (!state.too_large) {
            state.request.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = self_of(user_data);
        const bool request_complete = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (!request_complete) return 0;
        auto found = self.streams_.find(frame->hd.stream_id);
        if (found == self.streams_.end()) return 0;
        auto state = found->second;
        attach_connection(state->request, *self.env_);
        state->head_only = state->request.method == "HEAD";
        asio::co_spawn(self.stream_.get_executor(), answer(self.shared_from_this(), frame->hd.stream_id, state),
                       asio::detached);
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user_data) {
        auto& self = self_of(user_data);
        self.streams_.erase(id);
        if (self.draining_ && self.streams_.empty()) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        return 0;
    }

    Stream stream_;
    std::shared_ptr<ConnectionEnv> env_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    bool writing_ = false;
    bool closed_ = false;
    bool draining_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(Stream stream, beast::flat_buffer buffer, std::shared_ptr<ConnectionEnv> env,
                                  WorkerConnections& worker) {
    auto connection = std::make_shared<Http2Connection<Stream>>(std::move(stream), std::move(env));
    co_await connection->run(std::move(buffer), worker);
}

template asio::awaitable<void> serve_http2(PlainStream, beast::flat_buffer, std::shared_ptr<ConnectionEnv>,
                                           WorkerConnections&);
template asio::awaitable<void> serve_http2(TlsStream, beast::flat_buffer, std::shared_ptr<ConnectionEnv>,
                                           WorkerConnections&);

}  // namespace sentrel::http
