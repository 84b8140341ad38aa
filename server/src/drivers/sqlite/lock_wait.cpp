/*
 * Serves as SQLite's busy handler, where 1 makes SQLite try the lock again and 0 makes it give up
 * with SQLITE_BUSY.
 */
#include "drivers/sqlite/lock_wait.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>

#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {

int LockWait::handle(void* self, int attempt) {
    auto& wait = *static_cast<LockWait*>(self);
    constexpr std::array<int, 12> sleeps_ms{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const auto now = std::chrono::steady_clock::now();
    // Attempt 0 starts a new wait, so one LockWait serves wait after wait.
    if (attempt == 0) wait.started = now;
    auto end = wait.started + wait.timeout;
    if (const auto* deadline = runtime::OperationDeadline::current()) end = std::min(end, deadline->end());
    if (now >= end) return 0;
    // Attempt 3 sleeps 10 ms; from attempt 11 on it is 100 ms.
    const auto sleep = std::chrono::milliseconds(sleeps_ms[std::min<std::size_t>(attempt, sleeps_ms.size() - 1)]);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(sleep, end - now));
    return 1;
}

}  // namespace sentrel::drivers
