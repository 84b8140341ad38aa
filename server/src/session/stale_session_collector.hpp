#pragma once
// The background task that sweeps ended sessions out of an SQL session store: the first sweep at
// once, then one at every tick of a fixed schedule. Sweeps never overlap; ticks that fell due
// during a long sweep are each taken at once afterwards, until the task is back on schedule.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/session_store.hpp"

namespace sentrel::session {

// The task's handle. Releasing it leaves the task running; `abort` ends it at its next wait.
class StaleSessionCollectorHandle {
public:
    struct Control {
        explicit Control(boost::asio::any_io_executor executor) : strand(boost::asio::make_strand(executor)) {}

        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
    };

    explicit StaleSessionCollectorHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}

    void abort() const;

private:
    std::shared_ptr<Control> control_;
};

// The time between two sweeps: the interval, but at least one second and at most a century.
std::chrono::seconds collector_period(std::uint64_t cleanup_interval_seconds);
void log_collector_start(std::uint64_t cleanup_interval_seconds);
// One sweep, logged at INFO on success and at ERROR on failure.
boost::asio::awaitable<void> sweep_stale_sessions(SessionStore& store);

// `Timer` has the interface of boost::asio::steady_timer (clock_type, expires_at, async_wait).
template <class Timer>
boost::asio::awaitable<void> collect_stale_sessions(std::shared_ptr<SessionStore> store,
                                                    std::chrono::seconds period) {
    Timer timer(co_await boost::asio::this_coro::executor);
    for (auto tick = Timer::clock_type::now();; tick += period) {
        timer.expires_at(tick);
        boost::system::error_code waited;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, waited));
        if (waited == boost::asio::error::operation_aborted) co_return;
        co_await sweep_stale_sessions(*store);
    }
}

// Logs the start line and spawns the collector on `executor`; returns at once. The task holds its
// own reference to the store. The timer is replaceable for tests.
template <class Timer = boost::asio::steady_timer>
StaleSessionCollectorHandle start_stale_session_collector(std::shared_ptr<SessionStore> store,
                                                          std::uint64_t cleanup_interval_seconds,
                                                          boost::asio::any_io_executor executor) {
    log_collector_start(cleanup_interval_seconds);
    using Control = StaleSessionCollectorHandle::Control;
    auto control = std::make_shared<Control>(std::move(executor));
    // The completion handler keeps the signal alive for as long as the task can be cancelled.
    boost::asio::co_spawn(
        control->strand,
        collect_stale_sessions<Timer>(std::move(store), collector_period(cleanup_interval_seconds)),
        boost::asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
    return StaleSessionCollectorHandle(std::move(control));
}

}  // namespace sentrel::session
