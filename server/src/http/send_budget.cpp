/*
 * Suspends a coroutine while the process's queued bytes exceed the limit, polling with a timer so
 * the worker's loop stays free.
 */
#include "http/send_budget.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sentrel::http {

boost::asio::awaitable<void> SendBudget::wait_for_room() const {
    if (!over()) co_return;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (over()) {
        pause.expires_after(std::chrono::milliseconds(20));
        // A timer error comes back as a value, not an exception, and the total is read again.
        co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

}  // namespace sentrel::http
