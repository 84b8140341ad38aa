#pragma once
// The session store on an SQL database, in the table `session`, over the shared SQL access layer.
// `Dialect` supplies the pool, the statement texts and how the database differs:
//   reads_alone     a read is one statement that deletes an ended session or slides a live one,
//                   run alone outside any transaction (PostgreSQL's per-loop pipeline);
//   writes_batched  writes are queued and group-committed (SqliteBatchedWrites), reads run on
//                   the caller's thread where they need not wait (SQLite);
//   reads_batched_up_to (when above 0)
//                   the reads of one event loop go out together on one pooled connection
//                   (LoopBatches), and the dialect chooses per connection between one compound
//                   statement for them all and separate steps for each; every other operation
//                   takes one pooled connection for its statements.
// The operations' definitions are in sql_session_operations.hpp, compiled once per dialect.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "session/impls/sqlite_batched_writes.hpp"
#include "session/session_store.hpp"
#include "session/session_time.hpp"
#include "sql/loop_batches.hpp"
#include "drivers/core/store_access.hpp"

namespace sentrel::session {

// No options to choose.
struct NoSessionOptions {};

template <class Dialect>
class SqlSessionStore final : public SessionStore {
public:
    using Options = typename Dialect::Options;

    explicit SqlSessionStore(typename Dialect::Pool pool, UnixClock clock = unix_now, Options options = {});

    SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                     const AuthenticatedClientScheme& client,
                                     std::string_view cookie_string) override;
    SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) override;
    SessionTask<std::vector<ListedSession>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) override;
    SessionTask<void> delete_sessions(std::span<const std::string> session_ids) override;
    SessionTask<std::uint64_t> delete_expired_sessions() override;
    SessionTask<void> delete_sessions_for_realm(std::string_view realm_id, std::optional<AuthScheme> scheme) override;
    SessionTask<void> ping() override;
    SessionTask<LoginCharge> charge_login(const LoginAccount& account, const LoginGuess& guess,
                                          std::int64_t now_ms) override;
    SessionTask<void> take_back_login(const LoginAccount& account, std::string_view client,
                                      const LoginCharge& charge) override;
    SessionTask<void> record_login_success(const LoginAccount& account, std::string_view client,
                                           std::int64_t now_ms) override;
    SessionTask<void> forget_known_clients(std::string_view realm_id, std::string_view username) override;
    SessionTask<void> clear_login_throttle(std::string_view realm_id, std::string_view username) override;
    SessionTask<base::RowPage> export_rows(const base::StoredTable& table, const std::optional<base::StoredRow>& after,
                                           std::size_t limit) override;
    SessionTask<std::uint64_t> import_rows(const base::StoredTable& table,
                                           std::span<const base::StoredRow> rows) override;

private:
    using Connection = typename Dialect::Connection;
    // The writer queue of a dialect whose writes are batched. Shared with the batch being
    // committed, which may outlast the store.
    using Writes = std::conditional_t<Dialect::writes_batched, std::shared_ptr<SqliteBatchedWrites>, std::monostate>;
    // The reads of a dialect whose reads are batched.
    using Reads = std::conditional_t<(Dialect::reads_batched_up_to > 0),
                                     std::optional<sql::LoopBatches<std::string, std::optional<SessionData>, AuthError>>,
                                     std::monostate>;

    // Runs `work(connection)` as the one write of an operation: queued for the next batch, or on
    // a connection of its own.
    template <class F>
    SessionTask<void> write(std::string_view step, F work) const;
    // Runs a deletion that callers asked for, answering what `work` answers; where writes are
    // batched, alone, and durably when `durable` (a deletion that answers nothing).
    template <class T, class F>
    SessionTask<T> delete_now(std::string_view step, bool durable, F work) const;

    typename Dialect::Pool pool_;
    UnixClock clock_;
    [[no_unique_address]] Options options_;
    [[no_unique_address]] Writes writes_;
    [[no_unique_address]] Reads reads_;
};

// Checks the version of the session schema (the tables `session` and `login_throttle`) and,
// where `older` says so, runs the dialect's missing `schema_steps` (sql/schema_version.hpp).
template <class Dialect>
SessionTask<void> open_session_schema(const typename Dialect::Pool& pool, drivers::OlderSchema older);

}  // namespace sentrel::session
