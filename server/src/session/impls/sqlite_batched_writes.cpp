#include "session/impls/sqlite_batched_writes.hpp"

#include <utility>

#include "session/impls/session_rows.hpp"

namespace sentrel::session {

SqliteBatchedWrites::Outcome SqliteBatchedWrites::run(SqliteConnection& db, const Write& write) {
    Queued mine{&write, std::nullopt};
    std::unique_lock lock(queue_mutex_);
    queued_.push_back(&mine);
    while (!mine.outcome) {
        if (leading_) {
            batch_done_.wait(lock);
            continue;
        }
        leading_ = true;
        const std::vector<Queued*> batch = std::exchange(queued_, {});
        lock.unlock();
        {
            const std::lock_guard sole_writer(writing_);
            commit(db, batch);
        }
        lock.lock();
        leading_ = false;
        // Wakes the writers of this batch, and one of those queued meanwhile to lead the next.
        batch_done_.notify_all();
    }
    return std::move(*mine.outcome);
}

void SqliteBatchedWrites::commit(SqliteConnection& db, const std::vector<Queued*>& batch) {
    if (batch.size() == 1) {
        batch.front()->outcome = (*batch.front()->write)(db);
        return;
    }
    const auto fail_all = [&](const Outcome& failure) {
        for (Queued* queued : batch) queued->outcome = failure;
    };
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) {
        fail_all(std::unexpected(step_error("Failed to begin the session writes", begun.error())));
        return;
    }
    for (Queued* queued : batch) {
        queued->outcome = (*queued->write)(db);
        // Some failures (a full disk, an I/O error) roll back the whole transaction.
        if (!db.in_transaction()) {
            fail_all(queued->outcome->has_value()
                         ? Outcome(std::unexpected(AuthError::Generic("The session writes were rolled back")))
                         : *queued->outcome);
            return;
        }
    }
    if (auto committed = db.execute("COMMIT"); !committed) {
        static_cast<void>(db.execute("ROLLBACK"));
        fail_all(std::unexpected(step_error("Failed to commit the session writes", committed.error())));
    }
}

}  // namespace sentrel::session
