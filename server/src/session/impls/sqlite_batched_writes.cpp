#include "session/impls/sqlite_batched_writes.hpp"

#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/impls/session_rows.hpp"

namespace sentrel::session {

namespace asio = boost::asio;

asio::awaitable<SqliteBatchedWrites::Outcome> SqliteBatchedWrites::run(std::string_view step, const Write& write) {
    // The frame stays suspended until the write is resumed, so the queue may point into it.
    Queued mine{&write, step, std::nullopt, {}};
    // Taken before the write waits, as its caller's bound requires.
    const auto deadline = pool_.operation_deadline();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &mine, deadline](auto handler) {
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            mine.resume = [home, handler = std::move(handler)]() mutable { asio::post(home, std::move(handler)); };
            bool lead = false;
            {
                const runtime::MutexLock lock(queue_mutex_);
                queued_.push_back(&mine);
                lead = !std::exchange(leading_, true);
            }
            if (lead) asio::co_spawn(home, SqliteBatchedWrites::lead(shared_from_this(), deadline), asio::detached);
        },
        asio::use_awaitable);
    co_return std::move(*mine.outcome);
}

asio::awaitable<void> SqliteBatchedWrites::lead(std::shared_ptr<SqliteBatchedWrites> self,
                                                drivers::PoolClock::time_point deadline) {
    drivers::SqlError failure;
    try {
        auto lease = co_await self->pool_.acquire_until(deadline);
        if (lease) {
            co_await std::move(*lease).run([&self](drivers::SqliteConnection& db) {
                self->settle_all([&](const std::vector<Queued*>& batch) {
                    const runtime::MutexLock sole_writer(self->writing_);
                    self->commit_guarded(db, batch);
                });
            });
            co_return;
        }
        failure = std::move(lease.error());
    } catch (const std::exception& thrown) {
        // No database thread could be started, most likely: the queued writes must not wait for
        // good, and the next write must find nobody leading.
        failure = drivers::SqlError{0, thrown.what()};
    }
    self->settle_all([&](const std::vector<Queued*>& batch) {
        for (Queued* queued : batch) queued->outcome = std::unexpected(step_error(queued->step, failure));
    });
}

template <class F>
void SqliteBatchedWrites::settle_all(F settle) {
    runtime::MutexLock lock(queue_mutex_);
    while (!queued_.empty()) {
        const std::vector<Queued*> batch = std::exchange(queued_, {});
        lock.unlock();
        settle(batch);
        for (Queued* queued : batch) {
            // The entry lives in its writer's frame, which may be gone once resumed.
            auto resume = std::move(queued->resume);
            resume();
        }
        lock.lock();
    }
    leading_ = false;
}

void SqliteBatchedWrites::commit_guarded(drivers::SqliteConnection& db, const std::vector<Queued*>& batch) {
    try {
        commit(db, batch);
    } catch (const std::exception& failure) {
        // Out of memory, most likely. Every write must still resume, and one whose transaction
        // is undone here has failed.
        const bool undone = db.in_transaction();
        if (undone) static_cast<void>(db.execute("ROLLBACK"));
        for (Queued* queued : batch) {
            if (undone || !queued->outcome) {
                queued->outcome = std::unexpected(step_error(queued->step, drivers::SqlError{0, failure.what()}));
            }
        }
    }
}

void SqliteBatchedWrites::commit(drivers::SqliteConnection& db, const std::vector<Queued*>& batch) {
    if (batch.size() > 1 && commit_together(db, batch)) return;
    // Alone, or the shared transaction failed as a whole and left nothing behind: each write then
    // runs on its own and has its own outcome.
    for (Queued* queued : batch) queued->outcome = (*queued->write)(db);
}

bool SqliteBatchedWrites::commit_together(drivers::SqliteConnection& db, const std::vector<Queued*>& batch) {
    if (!db.execute("BEGIN IMMEDIATE")) return false;
    for (Queued* queued : batch) {
        queued->outcome = (*queued->write)(db);
        // Some failures (a full disk, an I/O error) roll back the whole transaction.
        if (!db.in_transaction()) return false;
    }
    if (db.execute("COMMIT")) return true;
    static_cast<void>(db.execute("ROLLBACK"));
    return false;
}

}  // namespace sentrel::session
