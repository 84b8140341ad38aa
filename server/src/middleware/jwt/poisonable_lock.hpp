#pragma once
// Data behind a reader-writer lock that refuses every later holder once a writer failed while
// holding it, since the data may then be half-updated. The data is reached only inside the
// callbacks of `read` (as a const reference, under the shared lock) and `write` (under the
// exclusive lock), so the thread-safety analysis checks every access to it.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/thread_annotations.hpp"

namespace sentrel::middleware::jwt {

inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

template <class T>
class PoisonableLock {
public:
    template <class F, class Data>
    using Locked = std::expected<std::invoke_result_t<F, Data>, std::string>;

    // Runs `f` on the data under the shared lock.
    template <class F>
    Locked<F, const T&> read(F&& f) const EXCLUDES(mutex_) {
        const runtime::ReaderLock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(std::string(poisoned_lock_text));
        return invoke<const T&>(f, value_);
    }

    // Runs `f` on the data under the exclusive lock; an exception leaving `f` poisons the lock
    // and is rethrown.
    template <class F>
    Locked<F, T&> write(F&& f) EXCLUDES(mutex_) {
        const runtime::WriterLock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(std::string(poisoned_lock_text));
        try {
            return invoke<T&>(f, value_);
        } catch (...) {
            poisoned_.store(true);
            throw;
        }
    }

private:
    template <class Data, class F>
    static Locked<F, Data> invoke(F& f, Data data) {
        if constexpr (std::is_void_v<std::invoke_result_t<F, Data>>) {
            f(data);
            return {};
        } else {
            return f(data);
        }
    }

    mutable runtime::SharedMutex mutex_;
    T value_ GUARDED_BY(mutex_){};
    std::atomic<bool> poisoned_{false};
};

}  // namespace sentrel::middleware::jwt
