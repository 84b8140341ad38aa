#include "session/stale_session_collector.hpp"

#include <algorithm>

#include "metrics/registry.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::session {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::session::stale_session_collector";
// The events of the task carry the name of the function that starts it.
constexpr std::string_view FN_NAME = "start_stale_session_collector";

// Far enough for any practical interval, near enough that `tick += period` never overflows.
constexpr std::uint64_t longest_period_seconds = 100ULL * 365 * 24 * 3600;

}  // namespace

void StaleSessionCollectorHandle::abort() const {
    boost::asio::post(control_->strand, [control = control_] {
        control->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

std::chrono::seconds collector_period(std::uint64_t cleanup_interval_seconds) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(cleanup_interval_seconds, 1, longest_period_seconds));
}

void log_collector_start(std::uint64_t cleanup_interval_seconds) {
    log::info(LOG_TARGET, FN_NAME, {}, "Starting stale session collector: cleanup every {} seconds",
              cleanup_interval_seconds);
}

boost::asio::awaitable<void> sweep_stale_sessions(SessionStore& store) {
    auto swept = co_await store.delete_expired_sessions();
    if (swept) {
        metrics::registry().count_sessions_swept(*swept);
        log::info(LOG_TARGET, FN_NAME, {}, "Successfully cleaned up stale sessions");
    } else {
        log::error(LOG_TARGET, FN_NAME, {}, "Failed to clean up stale sessions: {}", swept.error().message());
    }
}

}  // namespace sentrel::session
