#pragma once
// The writes of the SQLite session store, committed together. SQLite takes one writer at a time
// and each commit costs a log append and lock traffic of its own; under load, sessions slide
// many times a second. A writer that finds nobody committing becomes the leader: it runs every
// write queued until then in one transaction on its own connection, and each writer returns once
// the commit that holds its write is done. A write that fails alone (a refused row) fails only
// itself; when the shared transaction fails as a whole (it cannot begin or commit, or a failure
// ends it), every write of the batch runs again on its own.

#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sentrel_client/error/auth_error.hpp"
#include "sql/sqlite_connection.hpp"

namespace sentrel::session {

class SqliteBatchedWrites {
public:
    using Outcome = std::expected<void, sentrel_client::error::AuthError>;
    // Runs on whichever connection leads the batch, not necessarily the caller's.
    using Write = std::function<Outcome(SqliteConnection&)>;

    // Blocks until the batch holding `write` has committed or failed; `db` is the caller's
    // connection, used when the caller leads.
    Outcome run(SqliteConnection& db, const Write& write);

    // Runs `work` while no batch commits and no other such work runs.
    template <class F>
    auto alone(F work) {
        const std::lock_guard sole_writer(writing_);
        return work();
    }

private:
    struct Queued {
        const Write* write;
        std::optional<Outcome> outcome;
    };
    void commit(SqliteConnection& db, const std::vector<Queued*>& batch);
    // One transaction for the whole batch; false when it failed as a whole.
    bool commit_together(SqliteConnection& db, const std::vector<Queued*>& batch);

    std::mutex queue_mutex_;
    std::condition_variable batch_done_;
    std::vector<Queued*> queued_;
    bool leading_ = false;
    // Held by the leader while its batch commits, and by `alone`.
    std::mutex writing_;
};

}  // namespace sentrel::session
