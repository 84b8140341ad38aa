#pragma once
// A thin RAII wrapper over one hiredis connection. command() waits for the server: use it on the
// client's threads (RedisClient::on_threads) only; the pipelines drive the connection's steps from
// an event loop themselves. Connecting has a time-out, within what is left of the operation's
// deadline. Commands use the RESP2 protocol of Redis 7 (EXPIRE with NX and GT needs 7.0).

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drivers/redis/reply.hpp"
#include "drivers/redis/url.hpp"
#include "runtime/fiber_work.hpp"

struct redisContext;

namespace sentrel::drivers {

// One command in the protocol's form, ready to send; its arguments are binary-safe.
class RedisCommand {
public:
    explicit RedisCommand(std::span<const std::string_view> arguments);
    template <class... Arguments>
    static RedisCommand of(const Arguments&... arguments) {
        const std::string_view parts[] = {std::string_view(arguments)...};
        return RedisCommand(parts);
    }
    std::string_view bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// A command's reply, or the text of the error reply.
using RedisOutcome = std::expected<RedisReply, std::string>;

// Why a command sent through a client got no reply: an error reply or a failed link, or no
// connection to send it on (`unconnected`).
struct RedisFailure {
    std::string message;
    bool unconnected = false;
};
using RedisResult = std::expected<RedisReply, RedisFailure>;

class RedisConnection {
public:
    // Connects, authenticates when the options carry a password and selects the database.
    static std::expected<RedisConnection, std::string> open(const RedisConnectOptions& options);

    // Sends one command (arguments are binary-safe) and waits for its reply. An error reply
    // fails with its text; an I/O failure also marks the connection broken. The first command
    // after resume_from_idle() that fails before any reply is sent once more on a fresh
    // connection, which then replaces this one: the server may have closed an idle connection
    // (restart, idle time-out) without the client noticing.
    std::expected<RedisReply, std::string> command(std::initializer_list<std::string_view> arguments);
    std::expected<RedisReply, std::string> command(const RedisCommand& command);
    bool broken() const;
    // Marks the connection broken, so that it is closed instead of kept; `reason` is its error.
    void abandon(std::string_view reason);
    // The text of the failure that broke the connection.
    std::string link_error() const;

    // The steps of command(), for callers that wait for the socket themselves and keep several
    // commands in flight; replies come in the order of the commands. Each step that fails leaves
    // the connection broken.
    int socket() const;
    // Queues the command behind those not yet written.
    void append(const RedisCommand& command);
    // Writes what the socket takes: true once nothing is left to write.
    std::expected<bool, std::string> write();
    // Reads what the socket holds.
    std::expected<void, std::string> read();
    // The next whole reply read, or nothing until more is read.
    std::expected<std::optional<RedisOutcome>, std::string> take_reply();
    // Marks the connection as taken back from an idle set.
    void resume_from_idle() { resumed_from_idle_ = true; }

private:
    struct Free {
        void operator()(redisContext* context) const;
    };
    RedisConnection(redisContext* context, RedisConnectOptions options);
    std::expected<RedisReply, std::string> send(const RedisCommand& command);
    // Marks the connection broken after a wait that failed, was given up or timed out; returns the text.
    std::string give_up(runtime::Waited waited);

    std::unique_ptr<redisContext, Free> context_;
    RedisConnectOptions options_;  // to reconnect with
    bool resumed_from_idle_ = false;
    // A wait ran past the operation's deadline: no retry then.
    bool timed_out_ = false;
};

}  // namespace sentrel::drivers
