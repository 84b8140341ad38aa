#pragma once
// Thin RAII wrappers over hiredis connections, and the Redis client of the session store: the
// parsed URL, a few idle connections kept for reuse, and the threads that run the blocking calls.
// Every call of RedisConnection waits for the server: use it inside RedisClient::run only.
//
// URLs: "redis://[user[:password]@][host][:port][/database]" over TCP (127.0.0.1:6379 and
// database 0 by default) or "redis+unix:///socket/path[?db=database]" ("unix://" likewise) over a
// Unix domain socket. "rediss://" parses but is refused when connecting: there is no TLS here.
// Connecting has a time-out, and a whole operation of the client (RedisClient::run), its commands
// and any connecting included, has a deadline (OperationDeadline). Commands use the RESP2 protocol
// of Redis 7 (EXPIRE with NX and GT needs 7.0).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/captured_call.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"

struct redisContext;
struct redisReply;

namespace sentrel::drivers {

struct RedisConnectOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string socket_path;  // a Unix domain socket instead of host and port when set
    std::string user;
    std::string password;
    std::int64_t database = 0;
    bool tls = false;  // asked for by the URL; refused when connecting
    // Longest time to connect, within what is left of the operation's deadline (0: none but that).
    std::chrono::seconds connect_timeout{30};
};

// The URL's parts, percent-decoded; any other form is refused with a text.
std::expected<RedisConnectOptions, std::string> parse_redis_url(std::string_view url);

// A read-only view of one reply or of an element of an array reply.
class RedisValue {
public:
    explicit RedisValue(const redisReply* reply) : reply_(reply) {}

    bool is_nil() const;
    // A bulk string or a status reply.
    std::optional<std::string_view> text() const;
    std::optional<std::int64_t> integer() const;
    // The elements of an array reply; none for any other reply.
    std::vector<RedisValue> elements() const;

private:
    const redisReply* reply_;
};

// A command's reply; error replies never get here, they fail the command.
class RedisReply {
public:
    explicit RedisReply(redisReply* reply);
    RedisValue value() const { return RedisValue(reply_.get()); }

private:
    struct Free {
        void operator()(redisReply* reply) const;
    };
    std::unique_ptr<redisReply, Free> reply_;
};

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
    std::string give_up(Waited waited);

    std::unique_ptr<redisContext, Free> context_;
    RedisConnectOptions options_;  // to reconnect with
    bool resumed_from_idle_ = false;
    // A wait ran past the operation's deadline: no retry then.
    bool timed_out_ = false;
};

struct RedisClientState;

// Shared by copies; connections are opened on demand, on the threads, and at most 8 idle ones
// per thread are kept.
class RedisClient {
public:
    static constexpr std::size_t default_threads = 8;

    // Parses the URL; does not contact the server. Each run() may take `operation_timeout`.
    static std::expected<RedisClient, std::string> create(
        std::string_view url, std::size_t threads = default_threads,
        std::chrono::steady_clock::duration operation_timeout = std::chrono::seconds(10),
        std::chrono::seconds connect_timeout = std::chrono::seconds(30));

    // A connection borrowed from the client; it goes back to the idle ones unless it broke.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        RedisConnection& connection() { return *connection_; }

    private:
        friend class RedisClient;
        Lease(std::shared_ptr<RedisClientState> state, RedisConnection connection);
        std::shared_ptr<RedisClientState> state_;
        std::optional<RedisConnection> connection_;
    };

    // A new connection, not taken from the idle ones. Blocks.
    std::expected<RedisConnection, std::string> connect() const;
    // An idle connection, or a new one. Blocks, except in a fiber, where it fails (and marks the
    // work as needing a thread) when no idle connection is left.
    std::expected<Lease, std::string> acquire() const;

    // Runs `f()` and resumes on the caller's executor with its result: in a fiber on the caller's
    // event loop, or on the client's threads when the caller is not on one or `f` would have had
    // to block (connect), which runs it again from the start there. The operation's deadline runs
    // from the call, wherever `f` runs.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) const;

private:
    explicit RedisClient(std::shared_ptr<RedisClientState> state);
    BlockingPool& threads() const;
    std::chrono::steady_clock::duration operation_timeout() const;

    std::shared_ptr<RedisClientState> state_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RedisClient::run(F f) const {
    using Result = std::invoke_result_t<F&>;
    // Holds the state (and so the threads) for as long as the job may run.
    auto keep = state_;
    const auto allowance = operation_timeout();
    const auto end = OperationDeadline::Clock::now() + allowance;
    if (runs_fibers(co_await boost::asio::this_coro::executor)) {
        CapturedCall<Result> call;
        auto attempt = [&] {
            const OperationDeadline deadline(end, allowance);
            call.run(f);
            return !blocking_refused();
        };
        if (co_await run_in_fiber(attempt)) co_return call.take();
    }
    co_return co_await threads().run([&f, end, allowance] {
        const OperationDeadline deadline(end, allowance);
        return f();
    });
}

}  // namespace sentrel::drivers
