#pragma once
// Test helpers for coroutine code: run one coroutine to its end on a fresh event loop of the
// calling thread, and unwrap expected values where a test cannot go on without them (gtest's
// ASSERT macros cannot be used inside coroutines).

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace sentrel::testing {

// Runs the coroutine (or what a callable returns, e.g. a lambda coroutine, which stays alive
// meanwhile) on a new io_context until everything it started is done; returns its result and
// rethrows what it threw.
template <class Task>
auto run_coroutine(Task&& task) {
    boost::asio::io_context context;
    auto result = [&] {
        if constexpr (std::is_invocable_v<Task&>) {
            return boost::asio::co_spawn(context, task(), boost::asio::use_future);
        } else {
            return boost::asio::co_spawn(context, std::forward<Task>(task), boost::asio::use_future);
        }
    }();
    context.run();
    return result.get();
}

template <class E>
std::string describe(const E& error) {
    if constexpr (requires { error.message(); }) {
        return error.message();
    } else if constexpr (requires { error.message; }) {
        return error.message;
    } else {
        return std::string(error);
    }
}

// The value, or a test failure carrying the error's text.
template <class T, class E>
T take(std::expected<T, E>&& result) {
    if (!result) throw std::runtime_error("unexpected failure: " + describe(result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error's text, to compare with the expected message; "(no error)" for a success.
template <class T, class E>
std::string failure_text(const std::expected<T, E>& result) {
    return result ? std::string("(no error)") : describe(result.error());
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace sentrel::testing
