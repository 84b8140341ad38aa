#include "drivers/core/pool_core.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::drivers {
namespace {

namespace asio = boost::asio;
namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::sql::pool_core";

// Durations beyond a century are treated as a century, so `now + duration` never overflows.
constexpr PoolClock::duration longest_duration = std::chrono::hours(24 * 365 * 100);

PoolClock::duration seconds_saturated(std::uint64_t seconds) {
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(longest_duration).count();
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, limit));
}

PoolClock::time_point deadline_after(PoolClock::time_point now, PoolClock::duration wait) {
    return now + std::clamp(wait, PoolClock::duration::zero(), longest_duration);
}

long long milliseconds(PoolClock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

PoolSettings pool_settings(std::uint32_t max_connections, std::uint32_t min_connections,
                           std::uint64_t connect_timeout_secs, std::uint64_t idle_timeout_secs,
                           std::uint64_t operation_timeout_secs) {
    PoolSettings settings;
    settings.max_connections = max_connections;
    settings.min_connections = min_connections;
    settings.connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(seconds_saturated(connect_timeout_secs));
    settings.idle_timeout = seconds_saturated(idle_timeout_secs);
    settings.operation_timeout = seconds_saturated(operation_timeout_secs);
    return settings;
}

namespace detail {

PoolCore::PoolCore(asio::any_io_executor executor, Connector connect, PoolSettings settings,
                   MemoryElsewhere elsewhere)
    : settings_(std::move(settings)),
      connect_(std::move(connect)),
      elsewhere_(std::move(elsewhere)),
      threads_("sentrel-db", settings_.max_connections),
      strand_(asio::make_strand(std::move(executor))),
      maintenance_timer_(std::make_shared<asio::steady_timer>(strand_)),
      waiter_timer_(std::make_shared<asio::steady_timer>(strand_)) {}

PoolCore::~PoolCore() {
    // The upkeep task and the line's deadline hold the timers, not the pool; waking them lets
    // them see that the pool is gone.
    asio::post(strand_, [timers = std::array{maintenance_timer_, waiter_timer_}] {
        for (const auto& timer : timers) timer->cancel();
    });
}

asio::awaitable<std::expected<std::shared_ptr<PoolCore>, SqlError>> PoolCore::open(Connector connect,
                                                                                  PoolSettings settings,
                                                                                  MemoryElsewhere elsewhere) {
    if (settings.max_connections == 0) {
        co_return std::unexpected(SqlError{0, "max_connections must be at least 1"});
    }
    if (settings.min_connections > settings.max_connections) {
        co_return std::unexpected(SqlError{0, fmt::format("min_connections ({}) must not exceed max_connections ({})",
                                                          settings.min_connections, settings.max_connections)});
    }
    auto core = std::make_shared<PoolCore>(co_await asio::this_coro::executor, std::move(connect),
                                           std::move(settings), std::move(elsewhere));
    asio::co_spawn(core->strand_, maintain(core, core->maintenance_timer_), asio::detached);

    CO_RETURN_IF_ERROR(co_await asio::co_spawn(core->strand_, core->fill_to_minimum(), asio::use_awaitable));
    CO_ASSIGN_OR_RETURN(auto first, co_await core->acquire(core->operation_deadline()));
    release(core, std::move(first));
    co_return core;
}

PoolClock::time_point PoolCore::operation_deadline() const {
    return runtime::bounded_operation_end(deadline_after(PoolClock::now(), settings_.operation_timeout));
}

asio::awaitable<std::expected<PoolCore::Entry, SqlError>> PoolCore::acquire(PoolClock::time_point deadline) {
    const auto self = shared_from_this();
    const auto started = PoolClock::now();
    auto grant = co_await take_or_wait(deadline);
    if (!grant) {
        co_return std::unexpected(SqlError{0, fmt::format("the wait for a database connection {}",
                                                          runtime::timed_out_after(settings_.operation_timeout))});
    }
    auto entry = co_await resolve(std::move(*grant), deadline);
    const auto waited = PoolClock::now() - started;
    if (waited > settings_.slow_acquire_warning) {
        log::warn(LOG_TARGET, "acquire", {{"elapsed_ms", milliseconds(waited)}},
                  "acquiring a database connection took {} ms", milliseconds(waited));
    }
    co_return entry;
}

void PoolCore::release(std::shared_ptr<PoolCore> core, Entry entry) {
    const auto now = core->settings_.clock();
    if (now - entry->created_at >= core->settings_.max_lifetime || entry->connection->is_broken()) {
        core->close_entry(std::move(entry));
        core->free_slot();
        return;
    }
    entry->mark_idle(now);
    core->hand_over(Grant{std::move(entry)});
}

asio::awaitable<std::optional<PoolCore::Grant>> PoolCore::take_or_wait(PoolClock::time_point deadline) {
    if (auto found = take_now()) co_return found;
    // The caller's coroutine resumes once, on its own executor: with what came back since it
    // looked, with what a caller giving a connection back handed it, or with nothing at the
    // deadline.
    auto initiate = [this, deadline](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        Waiter waiter{deadline, std::this_thread::get_id(),
                      [executor, handler = std::move(handler)](std::optional<Grant> grant) mutable {
                          asio::post(executor, [handler = std::move(handler), grant = std::move(grant)]() mutable {
                              std::move(handler)(std::move(grant));
                          });
                      }};
        if (auto found = take_now(&waiter)) waiter.resume(std::move(found));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Grant>)>(
        std::move(initiate), asio::use_awaitable);
}

std::optional<PoolCore::Grant> PoolCore::take_now(Waiter* waiter) {
    std::optional<Grant> found;
    std::vector<Entry> retired;
    bool before_the_timer = false;
    {
        runtime::MutexLock lock(mutex_);
        found = take_or_reserve(settings_.clock(), retired);
        if (!found && waiter) {
            before_the_timer = waiter->deadline < line_timer_end_;
            waiters_.push_back(std::move(*waiter));
            set_waiting_count();
        }
    }
    for (auto& entry : retired) close_entry(std::move(entry));
    if (before_the_timer) asio::post(strand_, [weak = weak_from_this()] { expire_waiters(weak); });
    return found;
}

void PoolCore::expire_waiters(const std::weak_ptr<PoolCore>& weak) {
    const auto core = weak.lock();
    if (!core) return;
    const auto now = PoolClock::now();
    std::vector<Waiter> expired;
    std::optional<PoolClock::time_point> next;
    {
        runtime::MutexLock lock(core->mutex_);
        auto& line = core->waiters_;
        for (auto it = line.begin(); it != line.end();) {
            if (it->deadline > now) {
                next = next ? std::min(*next, it->deadline) : it->deadline;
                ++it;
            } else {
                expired.push_back(std::move(*it));
                it = line.erase(it);
            }
        }
        core->set_waiting_count();
        core->line_timer_end_ = next.value_or(PoolClock::time_point::max());
    }
    for (auto& waiter : expired) waiter.resume(std::nullopt);
    // One timer for the whole line, at its earliest deadline; hand-overs leave it set, and it
    // finds nobody due when it fires after the caller it was set for was served. Deadlines do not
    // come in the order of arrival (a batch of reads ends at its oldest read's), so a caller
    // joining with one earlier than the timer's sets it again.
    if (!next) return;
    auto& timer = *core->waiter_timer_;
    timer.expires_at(*next);
    timer.async_wait([weak, keep = core->waiter_timer_](boost::system::error_code error) {
        if (!error) expire_waiters(weak);
    });
}

std::optional<PoolCore::Grant> PoolCore::take_or_reserve(PoolClock::time_point now, std::vector<Entry>& retired) {
    // Callers already waiting come first.
    if (!waiters_.empty()) return std::nullopt;
    while (!idle_.empty()) {
        Entry entry = pop_idle();
        if (!should_retire(*entry, now)) return Grant{std::move(entry)};
        retired.push_back(std::move(entry));
        --size_;
    }
    if (size_ < settings_.max_connections) {
        ++size_;
        return Grant{};
    }
    return std::nullopt;
}

PoolCore::Entry PoolCore::pop_idle() {
    Entry entry = std::move(idle_.back());
    idle_.pop_back();
    set_idle_count();
    return entry;
}

asio::awaitable<std::expected<PoolCore::Entry, SqlError>> PoolCore::resolve(Grant grant,
                                                                           PoolClock::time_point deadline) {
    if (grant.entry) {
        grant.entry->probe_pending = true;
        co_return std::move(grant.entry);
    }
    co_return co_await open_entry(deadline);
}

bool PoolCore::probe(PooledEntry& entry) noexcept {
    if (!entry.probe_pending) return true;
    if (!entry.connection->is_alive()) return false;
    entry.probe_pending = false;
    return true;
}

void PoolCore::make_ready(PooledEntry& entry) {
    if (probe(entry)) return;
    entry.probe_pending = false;
    // Out of time, the operation fails as the dead connection fails it: no retry on a new one.
    if (runtime::operation_deadline_passed()) return;
    // A dead connection is replaced in its own slot.
    auto fresh = connect_();
    if (!fresh) {
        log::warn(LOG_TARGET, "make_ready", {}, "could not replace a dead database connection: {}",
                  fresh.error().message);
        return;
    }
    entry.connection = std::move(*fresh);
    entry.created_at = settings_.clock();
}

asio::awaitable<std::expected<PoolCore::Entry, SqlError>> PoolCore::open_entry(
    std::optional<PoolClock::time_point> deadline) {
    std::expected<std::unique_ptr<PoolConnection>, SqlError> opened;
    try {
        opened = co_await threads_.run([this, deadline] {
            // The connector shortens its time-out to what is left of the operation's.
            std::optional<runtime::OperationDeadline> operation;
            if (deadline) operation.emplace(*deadline, settings_.operation_timeout);
            return connect_();
        });
    } catch (...) {
        free_slot();
        throw;
    }
    if (!opened) {
        free_slot();
        // Connecting took what was left of the operation's time.
        if (deadline && PoolClock::now() >= *deadline) {
            opened.error().message =
                fmt::format("{}: {}", opened.error().message, runtime::timed_out_after(settings_.operation_timeout));
        }
        co_return std::unexpected(std::move(opened.error()));
    }
    const auto now = settings_.clock();
    co_return std::make_unique<PooledEntry>(PooledEntry{std::move(*opened), now, now});
}

asio::awaitable<std::expected<void, SqlError>> PoolCore::fill_to_minimum() {
    for (;;) {
        {
            runtime::MutexLock lock(mutex_);
            if (size_ >= settings_.min_connections) break;
            ++size_;
        }
        CO_ASSIGN_OR_RETURN(auto entry, co_await open_entry());
        hand_over(Grant{std::move(entry)});
    }
    co_return std::expected<void, SqlError>{};
}

void PoolCore::hand_over(Grant grant) {
    std::optional<Waiter> first;
    {
        runtime::MutexLock lock(mutex_);
        if (waiters_.empty()) {
            if (grant.entry) {
                idle_.push_back(std::move(grant.entry));
                set_idle_count();
            } else {
                --size_;
            }
            return;
        }
        const auto next = next_waiter();
        first = std::move(*next);
        waiters_.erase(next);
        set_waiting_count();
    }
    first->resume(std::move(grant));
}

std::deque<PoolCore::Waiter>::iterator PoolCore::next_waiter() {
    // Looking further would cost more than the wake-up it saves.
    constexpr std::size_t looked_at = 32;
    const auto front = waiters_.begin();
    const auto here = std::this_thread::get_id();
    if (front->thread == here || front->passed_over >= most_passed_over) return front;
    const auto end = waiters_.begin() + static_cast<std::ptrdiff_t>(std::min(waiters_.size(), looked_at));
    const auto local = std::find_if(front + 1, end, [&](const Waiter& waiter) { return waiter.thread == here; });
    if (local == end) return front;
    ++front->passed_over;
    return local;
}

void PoolCore::close_entry(Entry entry) {
    // Closing may flush to disk: never on the strand's event loop.
    threads_.post([entry = std::move(entry)]() mutable noexcept { entry.reset(); });
}

bool PoolCore::should_retire(const PooledEntry& entry, PoolClock::time_point now) const {
    if (now - entry.created_at >= settings_.max_lifetime) return true;
    return size_ > settings_.min_connections && now - entry.idle_since >= settings_.idle_timeout;
}

void PoolCore::retire_idle() {
    const auto now = settings_.clock();
    std::vector<Entry> retired;
    std::vector<Entry> resting;
    {
        runtime::MutexLock lock(mutex_);
        // Oldest returns first, so the connections that stay are the most recently used.
        for (auto it = idle_.begin(); it != idle_.end();) {
            PooledEntry& entry = **it;
            if (should_retire(entry, now)) {
                retired.push_back(std::move(*it));
                it = idle_.erase(it);
                continue;
            }
            // Connections idle since the last upkeep give back their caches, which a burst of
            // load filled and which would otherwise stay resident until the connection closes.
            // That may touch files (SQLite truncates its log), so it runs on a database thread,
            // with the connection out of the pool meanwhile.
            if (!entry.memory_released && now - entry.idle_since >= settings_.maintenance_interval) {
                entry.memory_released = true;
                resting.push_back(std::move(*it));
                it = idle_.erase(it);
                continue;
            }
            ++it;
        }
        set_idle_count();
    }
    for (auto& entry : retired) {
        close_entry(std::move(entry));
        free_slot();
    }
    const bool elsewhere_unused = elsewhere_.went_unused && elsewhere_.went_unused();
    // Freed memory stays with the allocator, scattered over the threads' arenas, until trimmed, and
    // the stacks kept for fibers hold the pages the burst touched; trimming walks every arena, so
    // not on the strand's event loop.
    if (!resting.empty() || elsewhere_unused) {
        threads_.post([core = shared_from_this(), resting = std::move(resting), elsewhere_unused]() mutable noexcept {
            for (Entry& entry : resting) {
                entry->connection->release_memory();
                core->hand_over(Grant{std::move(entry)});
            }
            if (elsewhere_unused) core->elsewhere_.release();
            runtime::release_kept_fiber_stacks();
            malloc_trim(0);
        });
    }
}

asio::awaitable<void> PoolCore::maintain(std::weak_ptr<PoolCore> weak, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
        if (auto core = weak.lock()) {
            timer->expires_after(core->settings_.maintenance_interval);
        } else {
            co_return;
        }
        auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        auto core = weak.lock();
        if (error || !core) co_return;
        core->retire_idle();
        if (auto filled = co_await core->fill_to_minimum(); !filled) {
            log::warn(LOG_TARGET, "maintain", {}, "could not restore the minimum of database connections: {}",
                      filled.error().message);
        }
    }
}

}  // namespace detail
}  // namespace sentrel::drivers
