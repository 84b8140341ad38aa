#include "drivers/redis/connection.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/time.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <boost/url/parse.hpp>

#include "base/url_port.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

std::unexpected<std::string> invalid_url(std::string_view why) {
    return std::unexpected(fmt::format("invalid Redis URL: {}", why));
}

std::expected<std::int64_t, std::string> parse_database(std::string_view text) {
    std::int64_t database = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), database);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || database < 0) {
        return invalid_url(fmt::format("the database must be a non-negative number, not '{}'", text));
    }
    return database;
}

std::string context_error(const redisContext* context) {
    return context->errstr[0] != '\0' ? std::string(context->errstr) : std::string("connection failed");
}

}  // namespace

std::expected<RedisConnectOptions, std::string> parse_redis_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return invalid_url(parsed.error().message());
    const auto& uri = *parsed;
    if (uri.has_fragment()) return invalid_url("fragments are not supported");
    RedisConnectOptions options;
    options.user = uri.user();
    options.password = uri.password();
    const std::string scheme = uri.scheme();
    if (scheme == "redis" || scheme == "rediss") {
        options.tls = scheme == "rediss";
        if (uri.has_query()) return invalid_url("query options are not supported over TCP");
        if (!uri.encoded_host().empty()) options.host = uri.host_address();
        if (uri.has_port()) {
            const auto port = base::read_url_port(uri.port());
            if (!port) return invalid_url("the port must be a number from 1 to 65535");
            options.port = *port;
        }
        std::string path = uri.path();
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        if (!path.empty()) {
            ASSIGN_OR_RETURN(options.database, parse_database(path));
        }
        return options;
    }
    if (scheme == "redis+unix" || scheme == "unix") {
        if (!uri.encoded_host().empty() || uri.has_port()) {
            return invalid_url("a socket URL names a path, not a host");
        }
        options.socket_path = uri.path();
        if (options.socket_path.empty()) return invalid_url("the socket path is missing");
        for (const auto& param : uri.params()) {
            if (param.key != "db") return invalid_url(fmt::format("unknown query option '{}'", param.key));
            ASSIGN_OR_RETURN(options.database, parse_database(param.value));
        }
        return options;
    }
    return invalid_url(fmt::format("unsupported scheme '{}' (redis, redis+unix or unix)", scheme));
}

bool RedisValue::is_nil() const { return reply_->type == REDIS_REPLY_NIL; }

std::optional<std::string_view> RedisValue::text() const {
    if (reply_->type != REDIS_REPLY_STRING && reply_->type != REDIS_REPLY_STATUS) return std::nullopt;
    return std::string_view(reply_->str, reply_->len);
}

std::optional<std::int64_t> RedisValue::integer() const {
    if (reply_->type != REDIS_REPLY_INTEGER) return std::nullopt;
    return reply_->integer;
}

std::vector<RedisValue> RedisValue::elements() const {
    std::vector<RedisValue> elements;
    if (reply_->type != REDIS_REPLY_ARRAY) return elements;
    elements.reserve(reply_->elements);
    for (std::size_t i = 0; i < reply_->elements; ++i) elements.emplace_back(reply_->element[i]);
    return elements;
}

RedisReply::RedisReply(redisReply* reply) : reply_(reply) {}

void RedisReply::Free::operator()(redisReply* reply) const { freeReplyObject(reply); }

void RedisConnection::Free::operator()(redisContext* context) const { redisFree(context); }

RedisConnection::RedisConnection(redisContext* context, RedisConnectOptions options)
    : context_(context), options_(std::move(options)) {}

std::expected<RedisConnection, std::string> RedisConnection::open(const RedisConnectOptions& options) {
    if (options.tls) return std::unexpected("TLS connections to Redis are not supported");
    const auto limit = within_operation_deadline(options.connect_timeout);
    const timeval timeout{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    redisContext* context = options.socket_path.empty()
                                ? redisConnectWithTimeout(options.host.c_str(), options.port, timeout)
                                : redisConnectUnixWithTimeout(options.socket_path.c_str(), timeout);
    if (!context) return std::unexpected("cannot allocate a Redis connection");
    RedisConnection connection(context, options);
    if (context->err) return std::unexpected(context_error(context));
    // Replies are awaited through wait_for_socket; the socket itself never blocks.
    const int flags = fcntl(context->fd, F_GETFL);
    if (flags < 0 || fcntl(context->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(fmt::format("cannot make the Redis socket non-blocking: {}", std::strerror(errno)));
    }
    context->flags &= ~REDIS_BLOCK;
    if (!options.password.empty()) {
        auto authenticated = options.user.empty()
                                 ? connection.send({"AUTH", options.password})
                                 : connection.send({"AUTH", options.user, options.password});
        RETURN_IF_ERROR(std::move(authenticated));
    }
    if (options.database != 0) {
        auto selected = connection.send({"SELECT", std::to_string(options.database)});
        RETURN_IF_ERROR(std::move(selected));
    }
    return connection;
}

std::expected<RedisReply, std::string> RedisConnection::command(std::initializer_list<std::string_view> arguments) {
    auto reply = send(arguments);
    const bool retry = resumed_from_idle_ && !reply && broken() && !timed_out_;
    resumed_from_idle_ = false;
    if (!retry) return reply;
    // Connecting blocks: in a fiber, the whole work runs again on a thread.
    if (!may_block()) return reply;
    // A reconnection that fails leaves this connection broken, so it is not kept.
    ASSIGN_OR_RETURN(RedisConnection fresh, open(options_));
    context_ = std::move(fresh.context_);
    return send(arguments);
}

std::expected<RedisReply, std::string> RedisConnection::send(std::initializer_list<std::string_view> arguments) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    pointers.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (const auto argument : arguments) {
        pointers.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    redisContext* const context = context_.get();
    if (context->err != 0) return std::unexpected(context_error(context));
    if (redisAppendCommandArgv(context, static_cast<int>(pointers.size()), pointers.data(), lengths.data()) !=
        REDIS_OK) {
        return std::unexpected(context_error(context));
    }
    for (int written = 0; !written;) {
        if (redisBufferWrite(context, &written) != REDIS_OK) return std::unexpected(context_error(context));
        if (written) break;
        if (const auto waited = wait_for_socket(context->fd, SocketWait::write); waited != Waited::ready) {
            return std::unexpected(give_up(waited));
        }
    }
    void* received = nullptr;
    for (;;) {
        if (redisGetReplyFromReader(context, &received) != REDIS_OK) return std::unexpected(context_error(context));
        if (received) break;
        if (const auto waited = wait_for_socket(context->fd, SocketWait::read); waited != Waited::ready) {
            return std::unexpected(give_up(waited));
        }
        if (redisBufferRead(context) != REDIS_OK) return std::unexpected(context_error(context));
    }
    auto* raw = static_cast<redisReply*>(received);
    RedisReply reply(raw);
    if (raw->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(raw->str, raw->len));
    return reply;
}

std::string RedisConnection::give_up(Waited waited) {
    redisContext* const context = context_.get();
    context->err = REDIS_ERR_IO;
    timed_out_ = waited == Waited::timed_out;
    const std::string text = timed_out_ ? fmt::format("the wait for the Redis server {}", operation_timed_out())
                                        : "the wait for the Redis server was given up";
    std::snprintf(context->errstr, sizeof(context->errstr), "%s", text.c_str());
    return text;
}

bool RedisConnection::broken() const { return context_->err != 0; }

struct RedisClientState {
    RedisClientState(RedisConnectOptions options, std::size_t threads, std::chrono::steady_clock::duration operation_timeout)
        : options(std::move(options)),
          idle_limit(threads * idle_connections_per_thread),
          operation_timeout(operation_timeout),
          pool("redis", threads) {}

    // Work in fibers only takes idle connections (connecting blocks), so the idle ones must cover
    // what the event loops run at once; only the threads open connections, a few at a time.
    static constexpr std::size_t idle_connections_per_thread = 8;

    const RedisConnectOptions options;
    const std::size_t idle_limit;
    const std::chrono::steady_clock::duration operation_timeout;
    std::mutex mutex;
    std::vector<RedisConnection> idle;
    // Last, so the threads stop before the connections they might use go away.
    BlockingPool pool;
};

std::expected<RedisClient, std::string> RedisClient::create(std::string_view url, std::size_t threads,
                                                            std::chrono::steady_clock::duration operation_timeout,
                                                            std::chrono::seconds connect_timeout) {
    ASSIGN_OR_RETURN(RedisConnectOptions options, parse_redis_url(url));
    options.connect_timeout = connect_timeout;
    return RedisClient(std::make_shared<RedisClientState>(std::move(options), threads, operation_timeout));
}

RedisClient::RedisClient(std::shared_ptr<RedisClientState> state) : state_(std::move(state)) {}

BlockingPool& RedisClient::threads() const { return state_->pool; }

std::chrono::steady_clock::duration RedisClient::operation_timeout() const { return state_->operation_timeout; }

std::expected<RedisConnection, std::string> RedisClient::connect() const {
    return RedisConnection::open(state_->options);
}

std::expected<RedisClient::Lease, std::string> RedisClient::acquire() const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->idle.empty()) {
            RedisConnection connection = std::move(state_->idle.back());
            state_->idle.pop_back();
            connection.resume_from_idle();
            return Lease(state_, std::move(connection));
        }
    }
    if (!may_block()) return std::unexpected(std::string("no idle Redis connection to use without blocking"));
    ASSIGN_OR_RETURN(RedisConnection connection, connect());
    return Lease(state_, std::move(connection));
}

RedisClient::Lease::Lease(std::shared_ptr<RedisClientState> state, RedisConnection connection)
    : state_(std::move(state)), connection_(std::move(connection)) {}

RedisClient::Lease::~Lease() {
    if (!state_ || !connection_ || connection_->broken()) return;
    std::lock_guard lock(state_->mutex);
    if (state_->idle.size() < state_->idle_limit) state_->idle.push_back(std::move(*connection_));
}

}  // namespace sentrel::drivers
