#pragma once
// Lock annotations for Clang's thread-safety analysis (-Wthread-safety), and a mutex and a lock
// that carry them: libstdc++'s std::mutex and std::lock_guard carry none, so the analysis cannot
// see them. Under GCC the annotations expand to nothing and the two classes cost what a
// std::mutex and a std::unique_lock cost.
//
// A member written under a lock is declared `GUARDED_BY(mutex_)`; a function that expects the
// caller to hold it, `REQUIRES(mutex_)`. The analysis then rejects every access without the lock.
// Where the analysis cannot name the lock (one of several striped mutexes), the function that
// takes it is `NO_THREAD_SAFETY_ANALYSIS`, and a comment beside the data states the rule instead.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define SENTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SENTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) SENTREL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY SENTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) SENTREL_THREAD_ANNOTATION(guarded_by(mutex))
#define REQUIRES(...) SENTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SENTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SENTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SENTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) SENTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS SENTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sentrel::runtime {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds the mutex from construction to destruction, unless released in between.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    // Releases the mutex while waiting for a notification on `condition`; held again on return.
    // Wakes may be spurious: the caller checks its condition in a loop, under the lock.
    void wait(std::condition_variable& condition) { condition.wait(lock_); }

private:
    std::unique_lock<std::mutex> lock_;
};

// A reader-writer mutex: many `ReaderLock`s at once, or one `WriterLock`.
class CAPABILITY("mutex") SharedMutex {
private:
    friend class ReaderLock;
    friend class WriterLock;
    std::shared_mutex mutex_;
};

// Holds the mutex shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
    ~ReaderLock() RELEASE() {}
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    std::shared_lock<std::shared_mutex> lock_;
};

// Holds the mutex exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~WriterLock() RELEASE() {}
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace sentrel::runtime
