#include "session/impls/sqlite_batched_writes.hpp"

#include <utility>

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
    if (batch.size() > 1 && commit_together(db, batch)) return;
    // Alone, or the shared transaction failed as a whole and left nothing behind: each write then
    // runs on its own and has its own outcome.
    for (Queued* queued : batch) queued->outcome = (*queued->write)(db);
}

bool SqliteBatchedWrites::commit_together(SqliteConnection& db, const std::vector<Queued*>& batch) {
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
