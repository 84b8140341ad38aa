/*
 * Turns the counts and times a charge returned into waiting times, without touching the store.
 * Callers pass in the time, so one request can judge by a single moment.
 */
#include "session/account_throttle.hpp"

#include <algorithm>

namespace sentrel::session {

std::optional<std::chrono::milliseconds> client_wait(std::int64_t failures, std::int64_t last_ms, std::int64_t now_ms) {
    if (failures < client_failures_before_waiting) return std::nullopt;
    // Worked through: 13 failures give 3 doublings and 8 s; 20 give 10, and 1024 s is cut to 900
    // s.
    const std::int64_t doublings = std::min(failures - client_failures_before_waiting, client_wait_doublings);
    const std::int64_t wait_ms = std::min(client_first_wait_ms << doublings, client_longest_wait_ms);
    // A charge stamped in the future (another instance's clock) waits no longer than the longest.
    const std::int64_t waited_ms = std::max<std::int64_t>(now_ms - last_ms, 0);
    if (waited_ms >= wait_ms) return std::nullopt;
    return std::chrono::milliseconds(wait_ms - waited_ms);
}

// The guess being judged is already counted, so the 100th in a window passes and the 101st is
// over.
bool account_over_cap(const LoginCharge& charge) { return charge.account_failures > account_failure_cap; }

std::chrono::milliseconds account_window_left(const LoginCharge& charge, std::int64_t now_ms) {
    // Clamped at both ends: a closed window gives 0, one stamped ahead of this clock a full hour.
    const std::int64_t left = charge.account_window_start_ms + account_window_ms - now_ms;
    return std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, account_window_ms));
}

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace sentrel::session
