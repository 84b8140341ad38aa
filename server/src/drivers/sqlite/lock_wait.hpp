#pragma once
// How a SQLite connection waits for a lock that another connection holds.

#include <chrono>

namespace sentrel::drivers {

// The busy time-out's wait for a lock, never past the operation's deadline: sleeps that grow from
// 1 ms to 100 ms, as SQLite's own handler sleeps.
struct LockWait {
    std::chrono::milliseconds timeout;
    std::chrono::steady_clock::time_point started;

    static int handle(void* self, int attempt);
};

}  // namespace sentrel::drivers
