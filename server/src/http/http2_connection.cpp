// HTTP/2 over a plain (prior knowledge) or TLS (ALPN "h2") stream, on nghttp2. Streams are
// answered concurrently on the connection's worker; one writer drains the session's output.
//
// What a peer can make the connection hold is bounded (see http/limits.hpp): the decoded header
// list, the streams open or still being answered, the body memory (windows are reopened only
// within the connection's and the process's budgets), the frames that make no progress, the
// time of a head and that of a body; past the bound of the answer bytes that the connection
// owns and has not sent (shared files do not count), new streams are refused.

#include <algorithm>
#include <map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "http/exchange.hpp"
#include "http/limits.hpp"

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace sentrel::http {

namespace {

struct StreamState {
    Request request;
    // The answer given instead of the application's (413, 408) to a body that is refused.
    std::optional<Response> refusal;
    // The decoded size of the stream's header blocks, the trailers' included.
    std::size_t header_list_bytes = 0;
    bool head_complete = false;
    bool request_ended = false;
    // The body's memory in the process's budget, from its first byte on, and in the connection's.
    std::optional<BodyBudget::Share> share;
    std::chrono::steady_clock::time_point first_body_byte;
    std::size_t held = 0;
    // Body bytes whose window is not reopened yet, and since when the stream waits for room.
    std::size_t unacknowledged = 0;
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    // The interval of the body's pace under way (from the end of the head), and its bytes so far.
    std::chrono::steady_clock::time_point pace_since;
    std::size_t pace_bytes = 0;
    bool started = false;
    bool handler_running = false;
    bool closed = false;
    asio::cancellation_signal cancel;
    bool head_only = false;
    // The body of the answer being sent, and how much of it has gone.
    Response answer;
    std::size_t sent = 0;
    // The part of the answer's own body still to send: what the stream holds of the
    // connection's queue.
    std::size_t queued() const { return answer.shared_body ? 0 : answer.body.size() - sent; }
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
        : stream_(std::move(stream)),
          env_(std::move(env)),
          queued_(env_->send_budget),
          head_deadline_(stream_.get_executor()),
          body_deadline_(stream_.get_executor()) {}
    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(beast::flat_buffer buffer, WorkerConnections& worker) {
        if (!open_session()) co_return;
        auto& lowest = beast::get_lowest_layer(stream_);
        ConnectionRegistration registration(worker, [this] { drain(); }, [&lowest] { lowest.close(); },
                                            ConnectionHold::partial_head, env_->accepted_at);
        registration_ = &registration;
        bool alive = feed(buffer.data());
        buffer.consume(buffer.size());
        flush();
        std::array<std::uint8_t, 16 * 1024> chunk{};
        while (alive && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
            // Until a first request head is complete, the time-out set at the accept holds.
            if (request_seen_) lowest.expires_after(env_->settings.keep_alive);
            auto [error, received] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
            if (error) break;
            alive = feed(asio::buffer(chunk.data(), received));
            flush();
        }
        closed_ = true;
        registration_ = nullptr;
        room_subscription_.reset();
        head_deadline_.cancel();
        body_deadline_.cancel();
        for (auto& [id, state] : streams_) state->cancel.emit(asio::cancellation_type::terminal);
        // A connection ended for abuse (GOAWAY ENHANCE_YOUR_CALM) gets no patience.
        co_await close_stream(stream_, terminating_ ? Farewell::brief : Farewell::patient);
    }

private:
    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
        nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &on_invalid_frame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_sent);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        // Windows reopen as body bytes fit the budget, not as soon as they arrive.
        nghttp2_option_set_no_auto_window_update(options, 1);
        const int created = nghttp2_session_server_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_http2_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_request_head_bytes)},
        };
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    bool feed(asio::const_buffer data) {
        loop_.check();
        if (terminating_) return true;
        const auto consumed =
            nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data.data()), data.size());
        start_complete_requests();
        watch_bodies();
        note_idleness();
        return consumed >= 0;
    }

    // What the connection holds for the closing of connections when descriptors run out: no
    // whole request head until a stream has one, nothing once no stream is in use.
    void note_idleness() {
        if (!registration_) return;
        const bool head_received =
            closed_streams_still_answered_ > 0 ||
            std::ranges::any_of(streams_, [](const auto& entry) { return entry.second->head_complete; });
        if (head_received)
            registration_->hold(ConnectionHold::request);
        else if (request_seen_ && streams_.empty())
            registration_->hold(ConnectionHold::nothing);
        else
            registration_->hold(ConnectionHold::partial_head, request_seen_ ? std::chrono::steady_clock::now() : env_->accepted_at);
    }

    // Queues GOAWAY; the connection ends once it is written (see flush), and what the peer
    // sends meanwhile is not read. Callable from nghttp2's callbacks, which must not send.
    void terminate(std::uint32_t error_code) {
        if (terminating_) return;
        terminating_ = true;
        nghttp2_session_terminate_session(session_, error_code);
    }

    void drain() {
        loop_.check();
        draining_ = true;
        if (streams_.empty()) {
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            flush();
        }
    }

    void flush() {
        loop_.check();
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
            self->loop_.check();
            if (error) self->closed_ = true;
        }
        self->writing_ = false;
        if (self->closed_ ||
            (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)))
            beast::get_lowest_layer(self->stream_).cancel();
    }

    // Streams that finished their request during the last input are started only now, so that
    // a stream reset in the same input never runs.
    void start_complete_requests() {
        for (const std::int32_t id : complete_requests_) {
            auto open = streams_.find(id);
            if (open == streams_.end() || open->second->started || closed_) continue;
            auto state = open->second;
            state->started = true;
            state->handler_running = true;
            attach_connection(state->request, *env_);
            state->head_only = state->request.method == "HEAD";
            // The completion handler owns the state, so the signal outlives the coroutine's slot.
            asio::co_spawn(stream_.get_executor(), answer(this->shared_from_this(), id, state),
                           asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {}));
        }
        complete_requests_.clear();
    }

    static asio::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                        std::shared_ptr<StreamState> state) {
        Response response;
        if (state->refusal) {
            response = std::move(*state->refusal);
            apply_answer_policy(response, "", self->env_->answer_policy());
        } else
            response = co_await respond(*self->env_, state->request);
        // The handler's awaits must have brought it back to the connection's loop.
        self->loop_.check();
        state->handler_running = false;
        self->release_body(*state);
        if (state->closed) {
            --self->closed_streams_still_answered_;
            self->note_idleness();
            co_return;
        }
        if (self->closed_) co_return;
        self->submit(id, *state, std::move(response));
        self->flush();
    }

    // Streams that hold the connection's resources: open ones and closed ones still answered.
    std::size_t streams_in_use() const { return streams_.size() + closed_streams_still_answered_; }

    void release_body(StreamState& state) {
        if (state.unacknowledged > 0) nghttp2_session_consume_connection(session_, state.unacknowledged);
        state.unacknowledged = 0;
        state.waiting_since.reset();
        state.request.body = std::string();
        state.share.reset();
        held_ -= state.held;
        state.held = 0;
        reopen_windows();
    }

    bool has_room() const { return held_ <= max_http2_buffered_body_bytes && env_->body_budget.has_room(); }

    // Acknowledges held-back body bytes while the budgets have room.
    void reopen_windows() {
        loop_.check();
        for (auto& [id, state] : streams_) {
            if (!has_room()) break;
            if (state->unacknowledged == 0) continue;
            nghttp2_session_consume(session_, id, state->unacknowledged);
            state->unacknowledged = 0;
            state->waiting_since.reset();
        }
        flush();
    }

    // Answers a stream whose body is still arriving with `refusal`, and stops holding its body.
    void refuse_body(std::int32_t id, StreamState& state, Response refusal) {
        state.refusal = std::move(refusal);
        release_body(state);
        complete_requests_.push_back(id);
        start_complete_requests();
    }

    // A call for the budget that fails the stream's body; it may come from any thread.
    std::function<void()> evicting(std::int32_t id) {
        return [executor = stream_.get_executor(), weak = this->weak_from_this(), id] {
            asio::post(executor, [weak, id] {
                const auto self = weak.lock();
                if (!self || self->closed_) return;
                const auto found = self->streams_.find(id);
                if (found == self->streams_.end() || found->second->request_ended || found->second->refusal) return;
                self->refuse_body(id, *found->second, no_room_for_body(self->env_->settings.body_budget_wait));
                self->watch_bodies();
            });
        };
    }

    // Ends bodies past their time-out or slower than the minimum pace, and waits for room that
    // lasted too long: those have the body that held the most for the longest failed, or are
    // refused when that is their own or the connection's own budget is what is spent. Then arms
    // the timer for the next such moment and, while a stream waits, listens for room coming back.
    void watch_bodies() {
        loop_.check();
        if (closed_) return;
        const auto& settings = env_->settings;
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        const auto consider = [&](std::chrono::steady_clock::time_point moment) {
            if (!next || moment < *next) next = moment;
        };
        std::vector<std::pair<std::int32_t, Response>> refused;
        for (auto& [id, state] : streams_) {
            if (!state->head_complete || state->request_ended || state->refusal) continue;
            if (settings.min_body_bytes > 0) {
                // A body whose window the server holds back is not the client's delay.
                if (state->waiting_since || now >= state->pace_since + settings.min_body_interval) {
                    if (!state->waiting_since && state->pace_bytes < settings.min_body_bytes) {
                        refused.emplace_back(id, Response::text(408, "Request timed out"));
                        continue;
                    }
                    state->pace_since = now;
                    state->pace_bytes = 0;
                }
                consider(state->pace_since + settings.min_body_interval);
            }
            if (!state->share) continue;
            if (now >= state->first_body_byte + settings.body_timeout) {
                refused.emplace_back(id, Response::text(408, "Request timed out"));
                continue;
            }
            consider(state->first_body_byte + settings.body_timeout);
            if (!state->waiting_since) continue;
            if (now >= *state->waiting_since + settings.body_budget_wait) {
                if (held_ > max_http2_buffered_body_bytes || !env_->body_budget.evict_for(*state->share)) {
                    refused.emplace_back(id, no_room_for_body(settings.body_budget_wait));
                    continue;
                }
                state->waiting_since = now;
            }
            consider(*state->waiting_since + settings.body_budget_wait);
        }
        for (auto& [id, refusal] : refused) refuse_body(id, *streams_.at(id), std::move(refusal));
        flush();

        const bool waiting = std::ranges::any_of(streams_, [](const auto& entry) { return entry.second->waiting_since.has_value(); });
        if (!waiting)
            room_subscription_.reset();
        else if (!room_subscription_)
            room_subscription_.emplace(env_->body_budget, [executor = stream_.get_executor(), weak = this->weak_from_this()] {
                asio::post(executor, [weak] {
                    if (const auto self = weak.lock(); self && !self->closed_) self->reopen_windows();
                });
            });
        if (next && (!body_deadline_armed_ || *next != body_deadline_.expiry())) {
            body_deadline_armed_ = true;
            body_deadline_.expires_at(*next);
            body_deadline_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& error) {
                const auto self = weak.lock();
                if (error || !self) return;
                self->body_deadline_armed_ = false;
                self->watch_bodies();
            });
        }
    }

    void submit(std::int32_t id, StreamState& state, Response response) {
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(response.status));
        for (const auto& [name, value] : response.headers.fields())
            if (!is_connection_specific(name)) fields.emplace_back(lower_case(name), value);
        // A 304 describes the answer it stands for, whose length it does not know.
        if (response.status != 304)
            fields.emplace_back("content-length", std::to_string(response.payload().size()));
        std::vector<nghttp2_nv> pairs;
        for (const auto& [name, value] : fields) pairs.push_back(header_pair(name, value));

        // nghttp2 copies the fields; only the body stays (none for HEAD), sent from where the
        // response holds it.
        if (!state.head_only) {
            state.answer.body = std::move(response.body);
            state.answer.shared_body = std::move(response.shared_body);
        }
        queued_.add(state.queued());
        nghttp2_data_provider provider{};
        provider.source.ptr = &state;
        provider.read_callback = &read_body;
        const bool has_body = !state.answer.payload().empty();
        nghttp2_submit_response(session_, id, pairs.data(), pairs.size(), has_body ? &provider : nullptr);
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        auto& state = *static_cast<StreamState*>(source->ptr);
        const std::string_view body = state.answer.payload();
        const std::size_t count = std::min(length, body.size() - state.sent);
        std::copy_n(body.data() + state.sent, count, out);
        const std::size_t queued_before = state.queued();
        state.sent += count;
        self_of(user_data).queued_.remove(queued_before - state.queued());
        if (state.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
    }

    static Http2Connection& self_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    // A header block (HEADERS and its CONTINUATION frames) holds the whole connection until it
    // ends, so a head still open after the head time-out ends the connection.
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* frame, void* user_data) {
        auto& self = self_of(user_data);
        if (frame->type == NGHTTP2_HEADERS) {
            self.head_open_ = true;
            self.watch_head(++self.heads_begun_);
        } else if (frame->type != NGHTTP2_CONTINUATION) {
            self.head_open_ = false;
        }
        return 0;
    }

    void watch_head(std::uint64_t head) {
        head_deadline_.expires_after(env_->settings.request_head_timeout);
        head_deadline_.async_wait([self = this->shared_from_this(), head](const boost::system::error_code& error) {
            if (!error && !self->closed_ && self->head_open_ && self->heads_begun_ == head) {
                self->terminate(NGHTTP2_ENHANCE_YOUR_CALM);
                self->flush();
            }
        });
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& self = self_of(user_data);
        const std::int32_t id = frame->hd.stream_id;
        if (self.streams_in_use() >= max_http2_streams || !self.queued_.has_room(max_connection_queued_bytes)) {
            // The failure has nghttp2 skip the block's fields rather than check each of them.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        self.streams_[id] = std::make_shared<StreamState>();
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                         std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                         std::uint8_t, void* user_data) {
        auto& self = self_of(user_data);
        const std::int32_t id = frame->hd.stream_id;
        auto found = self.streams_.find(id);
        if (found == self.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        StreamState& state = *found->second;
        // The size a header list is measured in: each field's name and value and 32 bytes.
        state.header_list_bytes += name_length + value_length + 32;
        if (state.header_list_bytes > max_request_head_bytes) return self.refuse_oversized_head(id);
        // Trailer fields are not part of the head, and nothing here reads them.
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Request& request = state.request;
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

    // Resets a stream whose header list outgrew the limit. nghttp2 then only keeps the header
    // compression in step through the rest of the block, neither checking nor handing over its
    // fields; a block that refers to one large table entry thousands of times costs no more than
    // its bytes. A connection that keeps sending such heads is ended, and its input no further
    // decoded.
    // The stream's state goes when nghttp2 closes it.
    int refuse_oversized_head(std::int32_t id) {
        if (++oversized_heads_ >= max_http2_oversized_heads) {
            terminate(NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_PAUSE;
        }
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t length, void* user_data) {
        auto& self = self_of(user_data);
        auto found = self.streams_.find(id);
        if (found == self.streams_.end()) {
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        StreamState& state = *found->second;
        if (!state.refusal && state.request.body.size() + length > self.env_->settings.max_body_bytes) {
            state.refusal = payload_too_large(self.env_->settings.max_body_bytes);
            self.release_body(state);
        }
        if (state.refusal) {
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        if (!state.share) {
            state.share.emplace(self.env_->body_budget, self.evicting(id));
            state.first_body_byte = std::chrono::steady_clock::now();
        }
        state.request.body.append(reinterpret_cast<const char*>(data), length);
        state.pace_bytes += length;
        const std::size_t held = state.request.body.capacity();
        self.held_ = self.held_ - state.held + held;
        state.held = held;
        self.body_bytes_received_ = true;
        if (state.share->hold(held) && self.held_ <= max_http2_buffered_body_bytes) {
            nghttp2_session_consume(session, id, length);
        } else {
            state.unacknowledged += length;
            if (!state.waiting_since) state.waiting_since = std::chrono::steady_clock::now();
        }
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = self_of(user_data);
        if (!self.counts_as_progress(*frame) && ++self.frames_without_progress_ > max_http2_frames_without_progress) {
            self.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS) {
            self.head_open_ = false;
            self.head_deadline_.cancel();
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto found = self.streams_.find(frame->hd.stream_id);
        if (found == self.streams_.end()) return 0;
        StreamState& state = *found->second;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            state.head_complete = true;
            state.pace_since = std::chrono::steady_clock::now();
            self.request_seen_ = true;
        }
        // A refused body is answered at once; the rest of it is not waited for.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            state.request_ended = true;
            if (state.share) state.share->settle();
        }
        if (state.request_ended || state.refusal) self.complete_requests_.push_back(frame->hd.stream_id);
        return 0;
    }

    // A header block refused by nghttp2 (the stream is reset) ends without a frame of its own.
    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
        auto& self = self_of(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS) {
            self.head_open_ = false;
            self.head_deadline_.cancel();
        }
        return 0;
    }

    // A refusal answered before its request ended also tells the client to stop sending it.
    static int on_frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        auto& self = self_of(user_data);
        const auto found = self.streams_.find(frame->hd.stream_id);
        if (found != self.streams_.end() && !found->second->request_ended)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    // Whether a frame brought a request head or body bytes; the other frames of a stream's
    // life are few, and a stream of them alone is a flood.
    bool counts_as_progress(const nghttp2_frame& frame) {
        bool progress = false;
        switch (frame.hd.type) {
            case NGHTTP2_HEADERS:
                progress = frame.headers.cat == NGHTTP2_HCAT_REQUEST;
                break;
            case NGHTTP2_DATA:
                progress = body_bytes_received_ || (frame.hd.flags & NGHTTP2_FLAG_END_STREAM);
                body_bytes_received_ = false;
                break;
            case NGHTTP2_PRIORITY:
            case NGHTTP2_WINDOW_UPDATE:
                break;
            default:
                // SETTINGS, PING and RST_STREAM floods are bounded by nghttp2 itself.
                return true;
        }
        if (progress) frames_without_progress_ = 0;
        return progress;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user_data) {
        auto& self = self_of(user_data);
        auto found = self.streams_.find(id);
        if (found == self.streams_.end()) return 0;
        auto state = found->second;
        self.streams_.erase(found);
        state->closed = true;
        self.queued_.remove(state->queued());
        state->answer = Response();
        state->sent = 0;
        if (state->handler_running) {
            // A reset stream's work is not wanted: stop it at its next suspension.
            ++self.closed_streams_still_answered_;
            state->cancel.emit(asio::cancellation_type::terminal);
        } else {
            self.release_body(*state);
        }
        self.note_idleness();
        if (self.draining_ && self.streams_.empty()) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        return 0;
    }

    Stream stream_;
    std::shared_ptr<ConnectionEnv> env_;
    // The bytes of the streams' own answers not sent yet; past its bound, new streams are refused.
    SendBudget::Charge queued_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    std::vector<std::int32_t> complete_requests_;
    std::size_t closed_streams_still_answered_ = 0;
    asio::steady_timer head_deadline_;
    std::uint64_t heads_begun_ = 0;
    bool head_open_ = false;
    bool request_seen_ = false;
    // The next body time-out or end of a wait for room, and the wake-ups while streams wait.
    asio::steady_timer body_deadline_;
    bool body_deadline_armed_ = false;
    std::optional<BodyBudget::Subscription> room_subscription_;
    // Body memory held by the connection's streams.
    std::size_t held_ = 0;
    ConnectionRegistration* registration_ = nullptr;
    std::uint32_t frames_without_progress_ = 0;
    std::uint32_t oversized_heads_ = 0;
    bool body_bytes_received_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool draining_ = false;
    bool terminating_ = false;
    // Every member above belongs to the loop of the worker that accepted the connection.
    runtime::LoopChecker loop_{"http::Http2Connection"};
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
