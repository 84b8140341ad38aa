#pragma once
// A connection pool over one driver's connection type `C` (a PoolConnection), as the stores hold
// it: a cheap shared handle. A lease gives its connection back when it goes out of scope.
//
//     CO_ASSIGN_OR_RETURN(auto lease, co_await pool.acquire(), to_store_error);
//     co_return co_await std::move(lease).run([&](SqliteConnection& db) { ... blocking driver calls ... });
//
// PostgreSQL statements that run alone go through PostgresPool::run_alone instead, which shares
// one lease per event loop among them.

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "drivers/core/pool_core.hpp"
#include "drivers/core/thread_readers.hpp"
#include "runtime/captured_call.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {

// What work does with its connection; work that only reads may run on the calling thread.
enum class Access { read_write, read_only };

// A connection that can run read-only work on the calling thread unless it would have to wait.
template <class C>
concept ReadsWithoutWaiting = requires(C& connection, bool (*work)(C&)) { connection.without_waiting(work); };

// A lease belongs to one store operation, which began when the connection was asked for: its
// work waits for the server until the operation's deadline at the latest (OperationDeadline), and a
// connection whose wait timed out counts as broken, so it is closed rather than given back.
template <class C>
class Lease {
public:
    Lease(std::shared_ptr<detail::PoolCore> core, detail::PoolCore::Entry entry, PoolClock::time_point deadline)
        : core_(std::move(core)), entry_(std::move(entry)), deadline_(deadline) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            give_back();
            core_ = std::move(other.core_);
            entry_ = std::move(other.entry_);
            deadline_ = other.deadline_;
        }
        return *this;
    }
    ~Lease() { give_back(); }

    // Runs `work(connection)` on the pool's database threads; the coroutine resumes on its own
    // executor with the result. The lease keeps its connection for further work.
    // A driver whose waits all go through wait_for_socket runs the work in a fiber on the caller's
    // event loop instead, which then serves other requests while the server answers.
    template <class F>
        requires std::invocable<F&, C&>
    boost::asio::awaitable<std::invoke_result_t<F&, C&>> run(F work) & {
        if constexpr (waits_on_event_loop) {
            runtime::CapturedCall<std::invoke_result_t<F&, C&>> call;
            if (co_await on_event_loop(work, call)) co_return call.take();
        }
        co_return co_await core_->threads().run([this, &work] {
            const runtime::OperationDeadline deadline = operation_deadline();
            return work(ready_connection());
        });
    }

    // The same for the lease's last work: the connection is given back as soon as the work is
    // done (or throws), before the caller resumes.
    template <class F>
        requires std::invocable<F&, C&>
    boost::asio::awaitable<std::invoke_result_t<F&, C&>> run(F work) && {
        if constexpr (waits_on_event_loop) {
            runtime::CapturedCall<std::invoke_result_t<F&, C&>> call;
            if (co_await on_event_loop(work, call)) {
                give_back();
                co_return call.take();
            }
        }
        co_return co_await core_->threads().run([this, &work] {
            Lease held = std::move(*this);
            const runtime::OperationDeadline deadline = held.operation_deadline();
            return work(held.ready_connection());
        });
    }

    // Runs read-only `work` like the rvalue run, but on the calling thread when the driver can
    // run it there without waiting (`C::without_waiting`): SQLite readers of a write-ahead log
    // never wait for the writer, and a read from a local file costs less than the trip to a
    // database thread. Work that would have to wait for a lock runs again on the database threads.
    template <class F>
        requires std::invocable<F&, C&>
    boost::asio::awaitable<std::invoke_result_t<F&, C&>> read(F work) && {
        if constexpr (ReadsWithoutWaiting<C>) {
            if (detail::PoolCore::probe(*entry_)) {
                if (auto done = static_cast<C&>(*entry_->connection).without_waiting(work)) {
                    give_back();
                    co_return std::move(*done);
                }
            }
        }
        co_return co_await std::move(*this).run(std::move(work));
    }

    // The lease's last work, with `read` for read-only work and `run` otherwise.
    template <Access access, class F>
        requires std::invocable<F&, C&>
    boost::asio::awaitable<std::invoke_result_t<F&, C&>> finish_with(F work) && {
        if constexpr (access == Access::read_only) {
            co_return co_await std::move(*this).read(std::move(work));
        } else {
            co_return co_await std::move(*this).run(std::move(work));
        }
    }

    // The connection for work that the caller drives itself on its event loop, which sends the
    // pool's due probe with its first command (C::probe_with_next_command); null when the
    // connection is known to be broken, and the lease should then be given back.
    C* connection_probed_with_next_command()
        requires requires(C& connection) { connection.probe_with_next_command(); }
    {
        auto& connection = static_cast<C&>(*entry_->connection);
        if (entry_->probe_pending) {
            if (connection.is_broken()) return nullptr;
            connection.probe_with_next_command();
            entry_->probe_pending = false;
        }
        return &connection;
    }

private:
    static constexpr bool waits_on_event_loop = requires { requires C::waits_through_wait_for_socket; };

    // Runs `work` into `call` in a fiber on the caller's event loop, after the probe; false when
    // the caller is not on an event loop or the connection failed its probe (replacing it means
    // connecting, which blocks): the work has had no effect then. A driver that can send the
    // probe with the work's first command does so.
    template <class F>
    boost::asio::awaitable<bool> on_event_loop(F& work, runtime::CapturedCall<std::invoke_result_t<F&, C&>>& call) {
        if (!runtime::runs_fibers(co_await boost::asio::this_coro::executor)) co_return false;
        auto attempt = [&] {
            const runtime::OperationDeadline deadline = operation_deadline();
            auto& connection = static_cast<C&>(*entry_->connection);
            auto run_work = [&] { return work(connection); };
            if constexpr (requires { connection.probe_with_next_command(); }) {
                if (connection_probed_with_next_command() == nullptr) return false;
                call.run(run_work);
                if (!connection.failed_probe()) return true;
                entry_->probe_pending = true;
                return false;
            } else {
                if (!detail::PoolCore::probe(*entry_)) return false;
                call.run(run_work);
                return true;
            }
        };
        co_return co_await runtime::run_in_fiber(attempt);
    }

    runtime::OperationDeadline operation_deadline() const {
        return runtime::OperationDeadline(deadline_, core_->operation_timeout());
    }

    // Probed before the lease's first work only.
    C& ready_connection() {
        core_->make_ready(*entry_);
        return static_cast<C&>(*entry_->connection);
    }

    void give_back() {
        if (entry_) detail::PoolCore::release(std::move(core_), std::move(entry_));
    }

    std::shared_ptr<detail::PoolCore> core_;
    detail::PoolCore::Entry entry_;
    PoolClock::time_point deadline_;
};

template <class C>
    requires std::derived_from<C, PoolConnection>
class Pool {
public:
    using Connection = C;
    // Opens a new connection; runs on a database thread.
    using Connector = std::function<std::expected<std::unique_ptr<C>, SqlError>()>;

    // Opens the pool on the executor of the calling coroutine, which then runs its bookkeeping
    // and upkeep; that executor must outlive the pool.
    static boost::asio::awaitable<std::expected<Pool, SqlError>> open(Connector connect, PoolSettings settings) {
        detail::PoolCore::Connector erased = [connect = std::move(connect)]()
            -> std::expected<std::unique_ptr<PoolConnection>, SqlError> {
            ASSIGN_OR_RETURN(auto connection, connect());
            return std::unique_ptr<PoolConnection>(std::move(connection));
        };
        std::shared_ptr<detail::ThreadReaders> readers;
        detail::MemoryElsewhere readers_memory;
        if constexpr (ReadsWithoutWaiting<C>) {
            readers = std::make_shared<detail::ThreadReaders>(erased, settings.clock);
            readers_memory = readers->memory(readers);
        }
        CO_ASSIGN_OR_RETURN(auto core, co_await detail::PoolCore::open(std::move(erased), std::move(settings),
                                                                        std::move(readers_memory)));
        co_return Pool(std::move(core), std::move(readers));
    }

    // A connection for one store operation, which has PoolSettings::operation_timeout from now.
    boost::asio::awaitable<std::expected<Lease<C>, SqlError>> acquire() const {
        return acquire_until(operation_deadline());
    }
    // The same for an operation that began earlier and ends at `deadline` (operation_deadline()).
    boost::asio::awaitable<std::expected<Lease<C>, SqlError>> acquire_until(PoolClock::time_point deadline) const {
        CO_ASSIGN_OR_RETURN(auto entry, co_await core_->acquire(deadline));
        co_return Lease<C>(core_, std::move(entry), deadline);
    }
    PoolClock::time_point operation_deadline() const { return core_->operation_deadline(); }
    PoolClock::duration operation_timeout() const { return core_->operation_timeout(); }

    // Runs read-only `work` on the calling thread's own connection of the pool (ThreadReaders),
    // unless it would have to wait for a lock or that connection cannot be had: nothing then,
    // and the work has had no effect.
    template <class F>
        requires ReadsWithoutWaiting<C> && std::invocable<F&, C&>
    std::optional<std::invoke_result_t<F&, C&>> read_on_this_thread(F& work) const {
        const auto reader = readers_->take();
        if (!reader) return std::nullopt;
        return static_cast<C&>(*reader).without_waiting(work);
    }

    // Connections open or being opened, and those of them idle in the pool.
    std::size_t size() const { return core_->size(); }
    std::size_t idle() const { return core_->idle(); }
    // Reads the open and idle counts through a handle that does not keep the pool open: nothing
    // once the pool is gone.
    std::function<std::optional<std::pair<std::size_t, std::size_t>>()> usage_reader() const {
        return [weak = std::weak_ptr<detail::PoolCore>(core_)]() -> std::optional<std::pair<std::size_t, std::size_t>> {
            const auto core = weak.lock();
            if (!core) return std::nullopt;
            return std::pair{core->size(), core->idle()};
        };
    }
    // Whether callers wait for a connection.
    bool has_waiters() const { return core_->waiting() > 0; }

private:
    Pool(std::shared_ptr<detail::PoolCore> core, std::shared_ptr<detail::ThreadReaders> readers)
        : core_(std::move(core)), readers_(std::move(readers)) {}

    std::shared_ptr<detail::PoolCore> core_;
    // Only for connections that read without waiting.
    std::shared_ptr<detail::ThreadReaders> readers_;
};

}  // namespace sentrel::drivers
