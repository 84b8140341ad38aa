#pragma once
// The Redis client of the session store: the parsed URL, one pipelined connection per event loop
// (RedisPipelines), a few idle connections kept for callers on no event loop, and the threads that
// run the blocking calls. Each command of an operation, any connecting included, ends by the
// operation's deadline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "drivers/redis/connection.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {

struct RedisClientState;

// Shared by copies; connections are opened on demand, on the threads, and at most one idle one
// per thread is kept.
class RedisClient {
public:
    static constexpr std::size_t default_threads = 8;

    // Parses the URL; does not contact the server. Each operation may take `operation_timeout`.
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

    using Clock = runtime::OperationDeadline::Clock;
    // The deadline of an operation that starts now, or the caller's bound for it when that comes
    // first (runtime::NextOperationBound).
    Clock::time_point operation_end() const;
    // The reply to `command`, by `end` at the latest: on the caller's event loop, pipelined on the
    // loop's connection behind the commands of its other requests; on the client's threads, on an
    // idle connection or a new one, for a caller on no event loop.
    boost::asio::awaitable<RedisResult> command(RedisCommand command, Clock::time_point end) const;
    // Runs `f()`, which may block (connect, command), on the client's threads within the deadline
    // `end` of its operation, and resumes on the caller's executor with its result.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> on_threads(F f, Clock::time_point end) const;

private:
    explicit RedisClient(std::shared_ptr<RedisClientState> state);
    std::shared_ptr<runtime::BlockingPool> threads() const;
    std::chrono::steady_clock::duration operation_timeout() const;

    std::shared_ptr<RedisClientState> state_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RedisClient::on_threads(F f, Clock::time_point end) const {
    // Holds the state for as long as the job may run.
    auto keep = state_;
    const auto allowance = operation_timeout();
    co_return co_await threads()->run([&f, end, allowance] {
        const runtime::OperationDeadline deadline(end, allowance);
        return f();
    });
}

}  // namespace sentrel::drivers
