#pragma once
// The Redis client of the session store: the parsed URL, a few idle connections kept for reuse,
// and the threads that run the blocking calls. A whole operation of the client (RedisClient::run),
// its commands and any connecting included, has a deadline (OperationDeadline).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "drivers/redis/connection.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/captured_call.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {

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
    runtime::BlockingPool& threads() const;
    std::chrono::steady_clock::duration operation_timeout() const;

    std::shared_ptr<RedisClientState> state_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RedisClient::run(F f) const {
    using Result = std::invoke_result_t<F&>;
    // Holds the state (and so the threads) for as long as the job may run.
    auto keep = state_;
    const auto allowance = operation_timeout();
    const auto end = runtime::OperationDeadline::Clock::now() + allowance;
    if (runtime::runs_fibers(co_await boost::asio::this_coro::executor)) {
        runtime::CapturedCall<Result> call;
        auto attempt = [&] {
            const runtime::OperationDeadline deadline(end, allowance);
            call.run(f);
            return !runtime::blocking_refused();
        };
        if (co_await runtime::run_in_fiber(attempt)) co_return call.take();
    }
    co_return co_await threads().run([&f, end, allowance] {
        const runtime::OperationDeadline deadline(end, allowance);
        return f();
    });
}

}  // namespace sentrel::drivers
