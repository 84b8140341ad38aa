#pragma once
// The driver-independent part of the connection pools: limits, waiting callers, expiry and
// upkeep. Callers take idle connections, free slots and their place in line under one mutex on
// their own threads, and a connection given back goes straight to a caller in line, who resumes
// on its own executor: preferably one near the front that waits on the returning thread, so that
// under load most hand-overs wake no other thread; the first in line once it was passed over a
// few times. Upkeep runs on a strand of
// the executor that opened the pool; connecting and closing run on the pool's own database
// threads, one per connection, and probing where the work runs.
// A lease's one job on a database thread probes the connection, runs the work and gives the
// connection back, so the connection is free again before the caller resumes; a connection that
// comes back broken is closed. Work on a driver whose waits go through wait_for_socket runs in a
// fiber on the caller's event loop instead, and read-only work on a driver that can read without
// waiting (SQLite) on the caller's thread (Lease::run, Lease::read). Connections idle since the
// last upkeep give back their caches.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "drivers/core/sql_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::drivers {

using PoolClock = std::chrono::steady_clock;

struct PoolSettings {
    std::uint32_t max_connections = 10;
    std::uint32_t min_connections = 0;
    // Longest store operation: the wait for a connection and the work on it together (see Lease),
    // opening a connection included; also the longest wait for the first one when the pool opens.
    PoolClock::duration operation_timeout = std::chrono::seconds(10);
    // Longest time to open a connection, for the driver's connector.
    std::chrono::seconds connect_timeout = std::chrono::seconds(30);
    // An idle connection beyond `min_connections` is closed after this long.
    PoolClock::duration idle_timeout = std::chrono::seconds(600);
    // A connection is closed once this old, at the latest when it is next returned or handed out.
    PoolClock::duration max_lifetime = std::chrono::seconds(1800);
    // How often idle connections are checked and the minimum is restored.
    PoolClock::duration maintenance_interval = std::chrono::seconds(1);
    // An acquisition slower than this is logged at WARN.
    PoolClock::duration slow_acquire_warning = std::chrono::seconds(2);
    // The time that connection ages (idle, lifetime) are measured in; waiting uses real time.
    std::function<PoolClock::time_point()> clock = PoolClock::now;
};

// Pool settings from the configured limits; second counts too large for the clock saturate.
PoolSettings pool_settings(std::uint32_t max_connections, std::uint32_t min_connections,
                           std::uint64_t connect_timeout_secs, std::uint64_t idle_timeout_secs,
                           std::uint64_t operation_timeout_secs = 10);

// A driver connection as the pool keeps it.
class PoolConnection {
public:
    virtual ~PoolConnection() = default;
    // Known to be unusable without asking the server (connection lost, transaction left open);
    // checked when a connection comes back, so it must be cheap.
    virtual bool is_broken() const noexcept = 0;
    // The probe of a pooled connection before its next use; runs where that use runs.
    virtual bool is_alive() noexcept = 0;
    // Gives back what the connection caches, once it has been idle for a while.
    virtual void release_memory() noexcept {}
};

namespace detail {

// Memory held for a pool outside its connections (the threads' own reading connections): asked
// at each upkeep whether its holders went unused since the last one, and then given back with
// the idle connections' caches, on a database thread.
struct MemoryElsewhere {
    std::function<bool()> went_unused;
    std::function<void()> release;
};

struct PooledEntry {
    std::unique_ptr<PoolConnection> connection;
    PoolClock::time_point created_at;
    PoolClock::time_point idle_since;
    // Taken from the idle ones since its last probe: probed (and replaced when dead) before use.
    bool probe_pending = false;
    // Its caches were given back since it was last used.
    bool memory_released = false;

    void mark_idle(PoolClock::time_point now) {
        idle_since = now;
        memory_released = false;
    }
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
public:
    // Opens a new connection; runs on a database thread.
    using Connector = std::function<std::expected<std::unique_ptr<PoolConnection>, SqlError>()>;
    using Entry = std::unique_ptr<PooledEntry>;

    // Checks the settings, opens `min_connections` connections, then hands out one connection
    // and takes it back, so a database that cannot be reached fails here.
    static boost::asio::awaitable<std::expected<std::shared_ptr<PoolCore>, SqlError>> open(
        Connector connect, PoolSettings settings, MemoryElsewhere elsewhere = {});

    PoolCore(boost::asio::any_io_executor executor, Connector connect, PoolSettings settings,
             MemoryElsewhere elsewhere = {});
    ~PoolCore();
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    // The end of an operation that starts now (see PoolSettings::operation_timeout), or the
    // caller's bound for it when that comes first (runtime::NextOperationBound).
    PoolClock::time_point operation_deadline() const;
    PoolClock::duration operation_timeout() const { return settings_.operation_timeout; }
    // A live connection, or a time-out error when none frees up (or opens) before `deadline`.
    // Waiting callers are served in arrival order, but for those that a caller giving back on
    // their own thread serves first (passing over the first in line a few times at most).
    boost::asio::awaitable<std::expected<Entry, SqlError>> acquire(PoolClock::time_point deadline);
    // Gives a connection back, or closes it when it is broken or too old; safe from any thread.
    static void release(std::shared_ptr<PoolCore> core, Entry entry);
    // Probes a pooled connection just handed out, replacing it when it is dead; runs on a
    // database thread. A replacement that cannot be opened leaves the dead one, whose first
    // statement then fails with the driver's text; so does a probe that ran out of the
    // operation's time.
    void make_ready(PooledEntry& entry);
    // The probe of make_ready alone, on the calling thread: false when the connection is dead,
    // which make_ready then replaces.
    static bool probe(PooledEntry& entry) noexcept;

    runtime::BlockingPool& threads() { return threads_; }
    // Connections open or being opened.
    std::size_t size() const { return size_; }
    std::size_t idle() const { return idle_count_; }
    // Callers waiting for a connection.
    std::size_t waiting() const { return waiting_count_; }

private:
    // What a waiting caller is given: a connection, or (when empty) the right to open one.
    struct Grant {
        Entry entry;
    };
    // A caller waiting for a grant; `resume` carries it to the caller's executor, which runs on
    // `thread` (an event loop's one thread, for the callers that wait most).
    struct Waiter {
        PoolClock::time_point deadline;
        std::thread::id thread;
        std::move_only_function<void(std::optional<Grant>)> resume;
        // Hand-overs to callers behind it.
        std::uint32_t passed_over = 0;
    };
    // A caller giving a connection back hands it to a waiter on its own thread, which resumes
    // without waking another thread, unless the first in line was passed over this often.
    static constexpr std::uint32_t most_passed_over = 16;

    // An idle connection or a free slot, else a place in line until one is handed over or the
    // deadline passes (nothing then).
    boost::asio::awaitable<std::optional<Grant>> take_or_wait(PoolClock::time_point deadline);
    // With the mutex held: an idle connection (those due for retirement go to `retired`), else a
    // free slot, unless callers are already waiting.
    std::optional<Grant> take_or_reserve(PoolClock::time_point now, std::vector<Entry>& retired) REQUIRES(mutex_);
    // An idle connection or a free slot; without either, `waiter` (when given) joins the line.
    std::optional<Grant> take_now(Waiter* waiter = nullptr);
    // On the strand: resumes the callers whose deadline passed with nothing, and sets the timer
    // for the next deadline.
    static void expire_waiters(const std::weak_ptr<PoolCore>& weak);
    Entry pop_idle() REQUIRES(mutex_);
    // The waiter to hand a connection to: one on the calling thread, near the front of the line,
    // unless the first was passed over most_passed_over times.
    std::deque<Waiter>::iterator next_waiter() REQUIRES(mutex_);
    boost::asio::awaitable<std::expected<Entry, SqlError>> resolve(Grant grant, PoolClock::time_point deadline);
    // Opens a connection, for an operation that ends at `deadline` when given.
    boost::asio::awaitable<std::expected<Entry, SqlError>> open_entry(
        std::optional<PoolClock::time_point> deadline = std::nullopt);
    boost::asio::awaitable<std::expected<void, SqlError>> fill_to_minimum();
    // Gives the first waiting caller the connection (or the slot, when empty); without one, the
    // connection goes idle and the slot is freed. Safe from any thread.
    void hand_over(Grant grant);
    void free_slot() { hand_over(Grant{}); }
    void close_entry(Entry entry);
    void retire_idle();
    bool should_retire(const PooledEntry& entry, PoolClock::time_point now) const;
    void set_idle_count() REQUIRES(mutex_) { idle_count_ = idle_.size(); }
    void set_waiting_count() REQUIRES(mutex_) { waiting_count_ = waiters_.size(); }

    static boost::asio::awaitable<void> maintain(std::weak_ptr<PoolCore> weak,
                                                 std::shared_ptr<boost::asio::steady_timer> timer);

    const PoolSettings settings_;
    const Connector connect_;
    const MemoryElsewhere elsewhere_;
    runtime::BlockingPool threads_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<boost::asio::steady_timer> maintenance_timer_;
    std::shared_ptr<boost::asio::steady_timer> waiter_timer_;
    // Guards idle_, waiters_ and changes of size_, which callers on any thread share; never held
    // across a wait or while closing a connection.
    runtime::Mutex mutex_;
    std::vector<Entry> idle_ GUARDED_BY(mutex_);  // most recently returned last
    std::deque<Waiter> waiters_ GUARDED_BY(mutex_);
    // When the line's timer fires (max while it is not set): a caller joining with an earlier
    // deadline sets it again, or it would wait past its deadline for those before it.
    PoolClock::time_point line_timer_end_ GUARDED_BY(mutex_) = PoolClock::time_point::max();
    std::atomic<std::size_t> size_ = 0;
    std::atomic<std::size_t> idle_count_ = 0;
    std::atomic<std::size_t> waiting_count_ = 0;
};

}  // namespace detail
}  // namespace sentrel::drivers
