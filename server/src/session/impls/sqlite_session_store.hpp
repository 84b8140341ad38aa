#pragma once
// The session store on SQLite, in the table `session`. Every statement is prepared with "?"
// parameters; only the number of placeholders of the two list operations depends on the call.

#include <expected>
#include <memory>

#include "drivers/sqlite/pool.hpp"
#include "session/impls/sqlite_batched_writes.hpp"
#include "session/session_store.hpp"
#include "session/session_time.hpp"

namespace sentrel::session {

class SqliteSessionStore final : public SessionStore {
public:
    explicit SqliteSessionStore(drivers::SqlitePool pool, UnixClock clock = unix_now);

    SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                     const AuthenticatedClientScheme& client,
                                     std::string_view cookie_string) override;
    SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) override;
    SessionTask<std::vector<SessionData>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) override;
    SessionTask<void> delete_sessions(std::span<const std::string> session_ids) override;
    SessionTask<void> delete_expired_sessions() override;
    SessionTask<void> delete_sessions_for_realm(std::string_view realm_id) override;
    SessionTask<void> ping() override;

private:
    drivers::SqlitePool pool_;
    UnixClock clock_;
    // SQLite lets one connection write at a time and puts the others to sleep for milliseconds
    // before they retry; the store's own writers queue here instead, and commit together.
    // Shared with the batch being committed, which may outlast the store.
    std::shared_ptr<SqliteBatchedWrites> writes_;
};

// Creates the table `session` and its two indexes when missing; an existing table is left as it is.
SessionTask<void> create_sqlite_session_schema(const drivers::SqlitePool& pool);

}  // namespace sentrel::session
