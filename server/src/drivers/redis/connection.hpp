#pragma once
// A thin RAII wrapper over one hiredis connection. Every call waits for the server: use it inside
// RedisClient::run only. Connecting has a time-out, within what is left of the operation's
// deadline. Commands use the RESP2 protocol of Redis 7 (EXPIRE with NX and GT needs 7.0).

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "drivers/redis/reply.hpp"
#include "drivers/redis/url.hpp"
#include "runtime/fiber_work.hpp"

struct redisContext;

namespace sentrel::drivers {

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
    bool broken() const;
    // Marks the connection as taken back from an idle set.
    void resume_from_idle() { resumed_from_idle_ = true; }

private:
    struct Free {
        void operator()(redisContext* context) const;
    };
    RedisConnection(redisContext* context, RedisConnectOptions options);
    std::expected<RedisReply, std::string> send(std::initializer_list<std::string_view> arguments);
    // Marks the connection broken after a wait that failed, was given up or timed out; returns the text.
    std::string give_up(runtime::Waited waited);

    std::unique_ptr<redisContext, Free> context_;
    RedisConnectOptions options_;  // to reconnect with
    bool resumed_from_idle_ = false;
    // A wait ran past the operation's deadline: no retry then.
    bool timed_out_ = false;
};

}  // namespace sentrel::drivers
