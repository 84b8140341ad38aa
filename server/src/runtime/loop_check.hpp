#pragma once
// Checks that state which belongs to one event loop (an HTTP/2 connection, a worker's list of its
// connections, the control loop's listeners, a PostgreSQL lane, a loop's Redis pipeline, a loop's
// queue of SQL read batches) is touched only on the thread that runs that loop, which is what
// lets such state go without a lock. A `LoopChecker` member records the thread of the first
// check and every later check compares against it.
//
// The checks are compiled into every build, the shipped one included (it defines NDEBUG), and
// cost one relaxed load and a branch while off. They are on when the process starts with
// SENTREL_LOOP_CHECKS=1, as the tests run it. A check on another thread logs an error naming the
// object and where it was touched, and aborts.

#include <atomic>
#include <source_location>
#include <thread>

namespace sentrel::runtime {

namespace detail {
extern std::atomic<bool> loop_checks_on;
}

inline bool loop_checks_enabled() noexcept { return detail::loop_checks_on.load(std::memory_order_relaxed); }

// For the checker's own tests; the process otherwise keeps what SENTREL_LOOP_CHECKS said.
void set_loop_checks_enabled(bool enabled) noexcept;

class LoopChecker {
public:
    // `owner` names the checked object in the error; a literal, it outlives the checker.
    explicit LoopChecker(const char* owner) noexcept : owner_(owner) {}
    LoopChecker(const LoopChecker&) = delete;
    LoopChecker& operator=(const LoopChecker&) = delete;

    // Binds to the calling thread on the first check; aborts when a later one runs elsewhere.
    void check(std::source_location where = std::source_location::current()) const noexcept {
        if (loop_checks_enabled()) [[unlikely]]
            check_thread(where);
    }

private:
    void check_thread(const std::source_location& where) const noexcept;

    const char* owner_;
    mutable std::atomic<std::thread::id> thread_{};
};

}  // namespace sentrel::runtime
