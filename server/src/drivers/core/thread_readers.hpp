#pragma once
// Connections of a pool's own, one per thread that reads, for read-only work that a driver can
// run without waiting (SQLite in write-ahead-log mode): such a read needs no pooled connection,
// so it neither queues behind other callers nor hands a connection between threads. They stay
// outside the pool's limit and bookkeeping and are closed with the pool. Opening one may wait for
// a lock, so it is opened on a thread of its own while the reading thread goes through the pool
// meanwhile; so does work that would have to wait for a lock. Once no thread has read for a whole
// upkeep of the pool, the readers give back their caches, as its idle connections do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "drivers/core/pool_core.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::drivers::detail {

class ThreadReaders {
public:
    using Connector = PoolCore::Connector;

    // `connect` opens a reader on the thread that first reads; `clock` times its probes.
    ThreadReaders(Connector connect, std::function<PoolClock::time_point()> clock);
    ~ThreadReaders();
    ThreadReaders(const ThreadReaders&) = delete;
    ThreadReaders& operator=(const ThreadReaders&) = delete;

    struct Reader;
    // The calling thread's reader while the handle lives, or none (not open yet, or in use by
    // work further up this thread's stack).
    class Held {
    public:
        explicit Held(Reader* reader = nullptr) noexcept : reader_(reader) {}
        Held(Held&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held();
        explicit operator bool() const noexcept { return reader_ != nullptr; }
        PoolConnection& operator*() const noexcept;

    private:
        Reader* reader_;
    };
    Held take();

    // For the pool's upkeep (PoolCore): whether no reader was taken since it last asked, while
    // one was since their memory was last given back; and giving it back. The handle does not
    // keep the readers alive.
    static MemoryElsewhere memory(const std::shared_ptr<ThreadReaders>& readers);

    // How long a reader goes between probes; a dead one (its file replaced) is opened again.
    static constexpr PoolClock::duration probe_interval = std::chrono::seconds(1);
    // How long a thread whose reader could not be opened reads through the pool before trying again.
    static constexpr PoolClock::duration retry_interval = std::chrono::seconds(1);

private:
    Reader* this_threads();
    Reader& add_for_this_thread();
    // Whether the reader has a connection now, taking one that was opened meanwhile.
    bool ready(Reader& reader, PoolClock::time_point now);
    void start_opening(Reader& reader);

    const Connector connect_;
    const std::function<PoolClock::time_point()> clock_;
    // Tells the threads' caches apart from a later set at the same address.
    const std::uint64_t id_;
    // Expires with the set, so the threads' caches drop what they held of it.
    const std::shared_ptr<const bool> alive_;
    runtime::Mutex mutex_;
    std::vector<std::shared_ptr<Reader>> readers_ GUARDED_BY(mutex_);
    // Set by the first read after the upkeep asked; read by every read, so written only then.
    std::atomic<bool> taken_since_asked_ = false;
    // Touched by the upkeep only: a reader was taken since the memory was given back.
    bool holding_memory_ = false;
    // Opens the readers; declared last, so that it joins before the readers go.
    runtime::BlockingPool opener_{"sentrel-db", 1};
};

}  // namespace sentrel::drivers::detail
