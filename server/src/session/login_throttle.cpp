#include "session/login_throttle.hpp"

#include <algorithm>

namespace sentrel::session {
namespace {

constexpr std::int64_t failures_before_waiting = 10;
constexpr std::int64_t first_wait_ms = 1000;
constexpr std::int64_t longest_wait_ms = login_failures_kept_ms;
// 1 s doubled this often passes the longest wait; more doublings would only overflow.
constexpr std::int64_t doublings_to_longest = 10;

}  // namespace

std::optional<std::chrono::milliseconds> login_throttle_wait(const LoginFailures& failures, std::int64_t now_ms) {
    if (failures.count < failures_before_waiting) return std::nullopt;
    const std::int64_t doublings = std::min(failures.count - failures_before_waiting, doublings_to_longest);
    const std::int64_t wait_ms = std::min(first_wait_ms << doublings, longest_wait_ms);
    // A failure stamped in the future (another instance's clock) waits no longer than the longest.
    const std::int64_t waited_ms = std::max<std::int64_t>(now_ms - failures.last_failure_ms, 0);
    if (waited_ms >= wait_ms) return std::nullopt;
    return std::chrono::milliseconds(wait_ms - waited_ms);
}

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace sentrel::session
