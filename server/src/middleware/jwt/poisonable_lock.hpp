#pragma once
// A reader-writer lock that refuses every later holder once a writer failed while holding it,
// since the data it guards may then be half-updated. The data it guards is touched only inside
// the callbacks of `read` (shared) and `write` (exclusive); the thread-safety analysis sees
// neither the standard library's reader-writer lock nor a lock held for a callback's length,
// so the guarded members say so in a comment.

#include <atomic>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "runtime/thread_annotations.hpp"

namespace sentrel::middleware::jwt {

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

class PoisonableSharedMutex {
public:
    template <class F>
    using Locked = std::expected<std::invoke_result_t<F>, std::string>;

    // Runs `f` under the shared lock.
    template <class F>
    Locked<F> read(F&& f) const NO_THREAD_SAFETY_ANALYSIS {
        std::shared_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(std::string(poisoned_lock_text));
        return invoke(f);
    }

    // Runs `f` under the exclusive lock; an exception leaving `f` poisons the lock and is rethrown.
    template <class F>
    Locked<F> write(F&& f) NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(std::string(poisoned_lock_text));
        try {
            return invoke(f);
        } catch (...) {
            poisoned_.store(true);
            throw;
        }
    }

private:
    template <class F>
    static Locked<F> invoke(F& f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return {};
        } else {
            return f();
        }
    }

    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace sentrel::middleware::jwt
