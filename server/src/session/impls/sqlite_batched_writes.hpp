#pragma once
// The writes of the SQLite session store, committed together. SQLite takes one writer at a time
// and each commit costs a log append and lock traffic of its own; under load, sessions slide
// many times a second. A write is queued and its coroutine waits without holding a connection or
// a thread. When nobody leads, one leader takes a connection from the pool and, on a database
// thread, runs every write queued until then in one transaction, resumes their writers, and goes
// on with those queued meanwhile until none is left. A write that fails alone (a refused row)
// fails only itself; when the shared transaction fails as a whole (it cannot begin or commit, or
// a failure ends it), every write of the batch runs again on its own.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drivers/sqlite/pool.hpp"
#include "runtime/thread_annotations.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::session {

class SqliteBatchedWrites : public std::enable_shared_from_this<SqliteBatchedWrites> {
public:
    using Outcome = std::expected<void, sentrel_client::error::AuthError>;
    // Runs on the leader's connection, on a database thread.
    using Write = std::function<Outcome(drivers::SqliteConnection&)>;

    explicit SqliteBatchedWrites(drivers::SqlitePool pool) : pool_(std::move(pool)) {}

    // Resumes once the batch holding `write` has committed or failed. `step` names the write in
    // the error when no connection can be had for the batch.
    boost::asio::awaitable<Outcome> run(std::string_view step, const Write& write);

    // Runs `work` while no batch commits and no other such work runs; on a database thread.
    template <class F>
    auto alone(F work) {
        const runtime::MutexLock sole_writer(writing_);
        return work();
    }

private:
    struct Queued {
        const Write* write;
        std::string_view step;
        std::optional<Outcome> outcome;
        // Resumes the writer.
        std::move_only_function<void()> resume;
    };
    // Leads the batches on one lease, within the deadline of the write that took the lead.
    static boost::asio::awaitable<void> lead(std::shared_ptr<SqliteBatchedWrites> self, drivers::PoolClock::time_point deadline);
    // Settles batch after batch with `settle(batch)` and resumes their writers until the queue is
    // empty, then gives up the lead.
    template <class F>
    void settle_all(F settle);
    // Commits the batch; every write has an outcome afterwards, whatever is thrown.
    void commit_guarded(drivers::SqliteConnection& db, const std::vector<Queued*>& batch) REQUIRES(writing_);
    void commit(drivers::SqliteConnection& db, const std::vector<Queued*>& batch) REQUIRES(writing_);
    // One transaction for the whole batch; false when it failed as a whole.
    bool commit_together(drivers::SqliteConnection& db, const std::vector<Queued*>& batch) REQUIRES(writing_);

    const drivers::SqlitePool pool_;
    runtime::Mutex queue_mutex_;
    std::vector<Queued*> queued_ GUARDED_BY(queue_mutex_);
    bool leading_ GUARDED_BY(queue_mutex_) = false;
    // Held by the leader while its batch commits, and by `alone`.
    runtime::Mutex writing_;
};

}  // namespace sentrel::session
