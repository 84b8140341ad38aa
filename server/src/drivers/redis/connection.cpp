#include "drivers/redis/connection.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/time.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

std::string context_error(const redisContext* context) {
    return context->errstr[0] != '\0' ? std::string(context->errstr) : std::string("connection failed");
}

}  // namespace

void RedisConnection::Free::operator()(redisContext* context) const { redisFree(context); }

RedisConnection::RedisConnection(redisContext* context, RedisConnectOptions options)
    : context_(context), options_(std::move(options)) {}

std::expected<RedisConnection, std::string> RedisConnection::open(const RedisConnectOptions& options) {
    if (options.tls) return std::unexpected("TLS connections to Redis are not supported");
    const auto limit = runtime::within_operation_deadline(options.connect_timeout);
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
    if (!runtime::may_block()) return reply;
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
        if (const auto waited = runtime::wait_for_socket(context->fd, runtime::SocketWait::write);
            waited != runtime::Waited::ready) {
            return std::unexpected(give_up(waited));
        }
    }
    void* received = nullptr;
    for (;;) {
        if (redisGetReplyFromReader(context, &received) != REDIS_OK) return std::unexpected(context_error(context));
        if (received) break;
        if (const auto waited = runtime::wait_for_socket(context->fd, runtime::SocketWait::read);
            waited != runtime::Waited::ready) {
            return std::unexpected(give_up(waited));
        }
        if (redisBufferRead(context) != REDIS_OK) return std::unexpected(context_error(context));
    }
    auto* raw = static_cast<redisReply*>(received);
    RedisReply reply(raw);
    if (raw->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(raw->str, raw->len));
    return reply;
}

std::string RedisConnection::give_up(runtime::Waited waited) {
    redisContext* const context = context_.get();
    context->err = REDIS_ERR_IO;
    timed_out_ = waited == runtime::Waited::timed_out;
    const std::string text = timed_out_
                                 ? fmt::format("the wait for the Redis server {}", runtime::operation_timed_out())
                                 : "the wait for the Redis server was given up";
    std::snprintf(context->errstr, sizeof(context->errstr), "%s", text.c_str());
    return text;
}

bool RedisConnection::broken() const { return context_->err != 0; }

}  // namespace sentrel::drivers
