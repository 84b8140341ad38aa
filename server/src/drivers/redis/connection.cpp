/*
 * Drives one hiredis connection over a non-blocking socket: commands are encoded to bytes, queued,
 * written, and their replies parsed from what has been read. send() chains these steps and waits
 * for the socket between them, and command() adds one reconnection for a connection that had been
 * idle. The error field of the hiredis context is the shared record of failure: once it is set,
 * the steps refuse to work and the connection counts as broken.
 */
#include "drivers/redis/connection.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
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

// Falls back to a fixed text, so that a failure never reports an empty message.
std::string context_error(const redisContext* context) {
    return context->errstr[0] != '\0' ? std::string(context->errstr) : std::string("connection failed");
}

}  // namespace

void RedisConnection::Free::operator()(redisContext* context) const { redisFree(context); }

RedisConnection::RedisConnection(redisContext* context, RedisConnectOptions options)
    : context_(context), options_(std::move(options)) {}

std::expected<RedisConnection, std::string> RedisConnection::open(const RedisConnectOptions& options) {
    if (options.tls) return std::unexpected("TLS connections to Redis are not supported");
    // The connect time-out is cut to what is left of the running operation's deadline.
    const auto limit = runtime::within_operation_deadline(options.connect_timeout);
    const timeval timeout{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    redisContext* context = options.socket_path.empty()
                                ? redisConnectWithTimeout(options.host.c_str(), options.port, timeout)
                                : redisConnectUnixWithTimeout(options.socket_path.c_str(), timeout);
    if (!context) return std::unexpected("cannot allocate a Redis connection");
    // Takes ownership before the error check, so each early return below frees the context.
    RedisConnection connection(context, options);
    if (context->err) return std::unexpected(context_error(context));
    // Replies are awaited through wait_for_socket; the socket itself never blocks.
    const int flags = fcntl(context->fd, F_GETFL);
    if (flags < 0 || fcntl(context->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(fmt::format("cannot make the Redis socket non-blocking: {}", std::strerror(errno)));
    }
    // Without this, hiredis would treat a read or write that finds the socket not ready as an I/O
    // error instead of as no progress.
    context->flags &= ~REDIS_BLOCK;
    // Authentication goes before SELECT, which a server that requires a password would otherwise
    // refuse. The one-argument form logs in as the default user.
    if (!options.password.empty()) {
        auto authenticated = options.user.empty()
                                 ? connection.send(RedisCommand::of("AUTH", options.password))
                                 : connection.send(RedisCommand::of("AUTH", options.user, options.password));
        RETURN_IF_ERROR(std::move(authenticated));
    }
    // A new connection starts on database 0, so that one needs no round trip.
    if (options.database != 0) {
        auto selected = connection.send(RedisCommand::of("SELECT", std::to_string(options.database)));
        RETURN_IF_ERROR(std::move(selected));
    }
    return connection;
}

// Encodes an array of length-prefixed strings. SELECT with 2 becomes *2, $6, SELECT, $1, 2, each
// followed by CR LF: 23 bytes, with 16 + 30 + 25 = 71 reserved. Lengths count bytes, so arguments
// may hold CR LF or zero bytes.
RedisCommand::RedisCommand(std::span<const std::string_view> arguments) {
    std::size_t size = 16;
    for (const auto argument : arguments) size += argument.size() + 24;
    bytes_.reserve(size);
    auto out = std::back_inserter(bytes_);
    fmt::format_to(out, "*{}\r\n", arguments.size());
    for (const auto argument : arguments) {
        fmt::format_to(out, "${}\r\n", argument.size());
        bytes_.append(argument);
        bytes_.append("\r\n");
    }
}

std::expected<RedisReply, std::string> RedisConnection::command(std::initializer_list<std::string_view> arguments) {
    return command(RedisCommand(std::span(arguments.begin(), arguments.size())));
}

std::expected<RedisReply, std::string> RedisConnection::command(const RedisCommand& command) {
    auto reply = send(command);
    // An error reply leaves the connection unbroken and so is not retried; nor is a time-out,
    // since the deadline is already spent.
    const bool retry = resumed_from_idle_ && !reply && broken() && !timed_out_;
    resumed_from_idle_ = false;
    if (!retry) return reply;
    // Connecting blocks: in a fiber, the whole work runs again on a thread.
    if (!runtime::may_block()) return reply;
    // A reconnection that fails leaves this connection broken, so it is not kept.
    ASSIGN_OR_RETURN(RedisConnection fresh, open(options_));
    // Frees the old context and clears the broken state with it, since that state lives in the
    // context. The second send is final: the idle flag is already cleared.
    context_ = std::move(fresh.context_);
    return send(command);
}

int RedisConnection::socket() const { return context_->fd; }

// Reports nothing itself: a failure here, or an earlier one, comes out of the next write().
void RedisConnection::append(const RedisCommand& command) {
    redisContext* const context = context_.get();
    if (context->err == 0 && redisAppendFormattedCommand(context, command.bytes().data(), command.bytes().size()) !=
                                 REDIS_OK) {
        abandon("cannot queue a Redis command");
    }
}

std::expected<bool, std::string> RedisConnection::write() {
    redisContext* const context = context_.get();
    // hiredis sets this to 1 once its output buffer is empty; a partial write succeeds and leaves
    // it 0.
    int written = 0;
    if (context->err != 0 || redisBufferWrite(context, &written) != REDIS_OK) return std::unexpected(link_error());
    return written != 0;
}

std::expected<void, std::string> RedisConnection::read() {
    redisContext* const context = context_.get();
    // One call may bring part of a reply or several replies; the bytes stay in the hiredis parser
    // until take_reply() asks for them.
    if (context->err != 0 || redisBufferRead(context) != REDIS_OK) return std::unexpected(link_error());
    return {};
}

// Does no I/O. The outer error means a broken link or malformed data, an empty optional an
// incomplete reply, and an inner error an error reply from the server, after which the connection
// remains usable.
std::expected<std::optional<RedisOutcome>, std::string> RedisConnection::take_reply() {
    redisContext* const context = context_.get();
    void* received = nullptr;
    if (context->err != 0 || redisGetReplyFromReader(context, &received) != REDIS_OK) {
        return std::unexpected(link_error());
    }
    if (!received) return std::nullopt;
    auto* raw = static_cast<redisReply*>(received);
    RedisReply reply(raw);
    if (raw->type == REDIS_REPLY_ERROR) return RedisOutcome(std::unexpected(std::string(raw->str, raw->len)));
    return RedisOutcome(std::move(reply));
}

std::expected<RedisReply, std::string> RedisConnection::send(const RedisCommand& command) {
    append(command);
    // Repeats until the whole command is out, as a large one may not fit in the socket's buffer at
    // once.
    for (;;) {
        ASSIGN_OR_RETURN(const bool written, write());
        if (written) break;
        if (const auto waited = runtime::wait_for_socket(socket(), runtime::SocketWait::write);
            waited != runtime::Waited::ready) {
            return std::unexpected(give_up(waited));
        }
    }
    for (;;) {
        // Parses before waiting, because a reply already buffered would not make the socket
        // readable again.
        ASSIGN_OR_RETURN(auto taken, take_reply());
        if (taken) return std::move(*taken);
        if (const auto waited = runtime::wait_for_socket(socket(), runtime::SocketWait::read);
            waited != runtime::Waited::ready) {
            return std::unexpected(give_up(waited));
        }
        RETURN_IF_ERROR(read());
    }
}

std::string RedisConnection::give_up(runtime::Waited waited) {
    // Recorded for command(), which must tell a time-out from a lost link.
    timed_out_ = waited == runtime::Waited::timed_out;
    std::string text = timed_out_ ? fmt::format("the wait for the Redis server {}", runtime::operation_timed_out())
                                  : "the wait for the Redis server was given up";
    abandon(text);
    return text;
}

// Needs a context, so it must not be called on a moved-from connection.
bool RedisConnection::broken() const { return context_->err != 0; }

void RedisConnection::abandon(std::string_view reason) {
    redisContext* const context = context_.get();
    // Only marks the failure; the socket stays open until the context is freed.
    context->err = REDIS_ERR_IO;
    // The precision bounds the read, as a string_view need not end in a zero byte; a reason longer
    // than the buffer is cut short.
    std::snprintf(context->errstr, sizeof(context->errstr), "%.*s", static_cast<int>(reason.size()), reason.data());
}

std::string RedisConnection::link_error() const { return context_error(context_.get()); }

}  // namespace sentrel::drivers
