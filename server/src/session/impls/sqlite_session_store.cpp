#include "session/impls/sqlite_session_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/session_rows.hpp"
#include "session/impls/session_sql.hpp"
#include "sql/schema_lock.hpp"

namespace sentrel::session {
namespace {

template <class T>
using Result = std::expected<T, AuthError>;

constexpr std::string_view create_table =
    "CREATE TABLE IF NOT EXISTS session (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    realm_id TEXT NOT NULL,\n"
    "    username TEXT NOT NULL,\n"
    "    auth_scheme TEXT NOT NULL,\n"
    "    cookie_string TEXT NOT NULL,\n"
    "    stale_at INTEGER NOT NULL,\n"
    "    max_stale_age_seconds INTEGER NOT NULL,\n"
    "    max_age_seconds INTEGER NOT NULL,\n"
    "    created_at INTEGER NOT NULL\n"
    ")";
constexpr std::string_view create_indexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_session_stale_at ON session(stale_at)",
    "CREATE INDEX IF NOT EXISTS idx_session_realm_user ON session(realm_id, username, auth_scheme)",
};


// Runs `work(connection)` on the pool's database threads, or read-only work on the calling thread
// unless it would wait; a connection that cannot be had in time fails the operation's first step.
template <drivers::Access access = drivers::Access::read_write, class F>
auto on_connection(const drivers::SqlitePool& pool, std::string_view step, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, drivers::SqliteConnection&>> {
    CO_ASSIGN_OR_RETURN(auto lease, co_await pool.acquire(), failing(step));
    co_return co_await std::move(lease).template finish_with<access>(std::move(work));
}

void bind_value(drivers::SqliteStatement& statement, std::string_view value) { statement.bind_text(value); }
void bind_value(drivers::SqliteStatement& statement, std::int64_t value) { statement.bind_int64(value); }

template <class... Args>
Result<drivers::SqliteStatement> prepare(drivers::SqliteConnection& db, std::string_view step, std::string_view sql,
                                const Args&... args) {
    ASSIGN_OR_RETURN(auto statement, db.prepare(sql), failing(step));
    (bind_value(statement, args), ...);
    return statement;
}

Result<void> run(drivers::SqliteStatement& statement, std::string_view step) {
    RETURN_IF_ERROR(statement.execute(), failing(step));
    return {};
}

template <class... Args>
Result<void> execute(drivers::SqliteConnection& db, std::string_view step, std::string_view sql, const Args&... args) {
    ASSIGN_OR_RETURN(auto statement, prepare(db, step, sql, args...));
    return run(statement, step);
}

// The statement's current row, in the shape the shared row readers take.
struct CurrentRow {
    const drivers::SqliteStatement& statement;
    auto text(int column) const { return statement.column_text(column); }
    auto int64(int column) const { return statement.column_int64(column); }
};

// The looked-up row, or none.
Result<std::optional<LookedUp>> look_up(drivers::SqliteConnection& db, std::string_view session_id, std::int64_t now) {
    constexpr std::string_view step = "Failed to fetch session";
    ASSIGN_OR_RETURN(auto lookup, prepare(db, step, session_sql::select_session, session_id));
    ASSIGN_OR_RETURN(const bool has_row, lookup.step(), failing(step));
    if (!has_row) return std::nullopt;
    return read_looked_up(CurrentRow{lookup}, session_id, now);
}

// Deletes on request stay durable although the store may trade the last slides and logins for
// speed: a power cut must not bring back a session that was ended.
template <class F>
Result<void> durably(drivers::SqliteConnection& db, std::string_view step, F deletion) {
    ASSIGN_OR_RETURN(auto query, prepare(db, step, "PRAGMA synchronous"));
    RETURN_IF_ERROR(query.step(), failing(step));
    ASSIGN_OR_RETURN(const std::int64_t level, query.column_int64(0), failing(step));
    constexpr std::int64_t full = 2;
    if (level >= full) return deletion();
    RETURN_IF_ERROR(db.execute("PRAGMA synchronous = FULL"), failing(step));
    auto deleted = deletion();
    RETURN_IF_ERROR(db.execute(fmt::format("PRAGMA synchronous = {}", level)), failing(step));
    return deleted;
}

}  // namespace

SqliteSessionStore::SqliteSessionStore(drivers::SqlitePool pool, UnixClock clock)
    : pool_(pool), clock_(std::move(clock)), writes_(std::make_shared<SqliteBatchedWrites>(std::move(pool))) {}

SessionTask<void> SqliteSessionStore::upsert_session(std::string_view session_id, const Realm& realm,
                                                     const AuthenticatedClientScheme& client,
                                                     std::string_view cookie_string) {
    constexpr std::string_view step = "Failed to insert session";
    const std::int64_t now = clock_();
    const std::string scheme = scheme_text(client.auth_scheme);
    co_return co_await writes_->run(step, [&](drivers::SqliteConnection& db) {
        return execute(db, step, session_sql::insert_session, session_id, realm.id, client.username, scheme,
                       cookie_string, saturating_add(now, realm.session_max_stale_age_seconds),
                       realm.session_max_stale_age_seconds, realm.session_max_age_seconds, now);
    });
}

// The lookup, then the delete of an ended session or the move of a live one's idle deadline, as
// separate statements (no transaction). A deadline that would not move is not written: reads
// within one second, or of a session whose idle deadline is its absolute end.
SessionTask<std::optional<SessionData>> SqliteSessionStore::get_session(std::string_view session_id) {
    const std::int64_t now = clock_();
    CO_ASSIGN_OR_RETURN(auto found,
                        co_await on_connection<drivers::Access::read_only>(pool_, "Failed to fetch session",
                                                                  [&](drivers::SqliteConnection& db) {
                                                                      return look_up(db, session_id, now);
                                                                  }));
    if (!found) co_return std::nullopt;
    if (found->ended) {
        constexpr std::string_view step = "Failed to delete expired session";
        CO_RETURN_IF_ERROR(co_await writes_->run(step, [&](drivers::SqliteConnection& db) {
            return execute(db, step, session_sql::delete_session, session_id);
        }));
        co_return std::nullopt;
    }
    const std::int64_t next_stale_at = next_idle_deadline(found->session, now);
    if (next_stale_at != found->stale_at) {
        constexpr std::string_view step = "Failed to update session stale_at";
        CO_RETURN_IF_ERROR(co_await writes_->run(step, [&](drivers::SqliteConnection& db) {
            return execute(db, step, session_sql::update_stale_at, next_stale_at, session_id);
        }));
    }
    co_return std::move(found->session);
}

SessionTask<std::vector<SessionData>> SqliteSessionStore::get_sessions_for_clients(
    std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) {
    if (clients.empty()) co_return std::vector<SessionData>{};
    constexpr std::string_view step = "Failed to fetch sessions";
    const std::int64_t now = clock_();
    std::vector<std::string> schemes;
    schemes.reserve(clients.size());
    for (const auto& client : clients) schemes.push_back(scheme_text(client.auth_scheme));
    const std::string sql = session_sql::select_sessions_for_clients(clients.size());
    co_return co_await on_connection(pool_, step, [&](drivers::SqliteConnection& db) -> Result<std::vector<SessionData>> {
        ASSIGN_OR_RETURN(auto statement, prepare(db, step, sql, realm_id, now, now));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            bind_value(statement, clients[i].username);
            bind_value(statement, schemes[i]);
        }
        std::vector<SessionData> sessions;
        for (;;) {
            ASSIGN_OR_RETURN(const bool has_row, statement.step(), failing(step));
            if (!has_row) return sessions;
            ASSIGN_OR_RETURN(auto session, read_listed_session(CurrentRow{statement}));
            sessions.push_back(std::move(session));
        }
    });
}

SessionTask<void> SqliteSessionStore::delete_sessions(std::span<const std::string> session_ids) {
    if (session_ids.empty()) co_return Result<void>{};
    constexpr std::string_view step = "Failed to delete sessions";
    const std::string sql = session_sql::delete_sessions(session_ids.size());
    co_return co_await on_connection(pool_, step, [&](drivers::SqliteConnection& db) {
        return writes_->alone([&] {
            return durably(db, step, [&]() -> Result<void> {
                ASSIGN_OR_RETURN(auto statement, prepare(db, step, sql));
                for (const auto& id : session_ids) bind_value(statement, id);
                return run(statement, step);
            });
        });
    });
}

SessionTask<void> SqliteSessionStore::delete_expired_sessions() {
    constexpr std::string_view step = "Failed to delete expired sessions";
    const std::int64_t now = clock_();
    co_return co_await on_connection(pool_, step, [&](drivers::SqliteConnection& db) {
        return writes_->alone([&] { return execute(db, step, session_sql::delete_expired_sessions, now, now); });
    });
}

SessionTask<void> SqliteSessionStore::delete_sessions_for_realm(std::string_view realm_id) {
    constexpr std::string_view step = "Failed to delete sessions for realm";
    co_return co_await on_connection(pool_, step, [&](drivers::SqliteConnection& db) {
        return writes_->alone([&] {
            return durably(db, step, [&] { return execute(db, step, session_sql::delete_sessions_for_realm, realm_id); });
        });
    });
}

SessionTask<void> create_sqlite_session_schema(const drivers::SqlitePool& pool) {
    constexpr std::string_view table_step = "Failed to create session table";
    constexpr std::string_view index_step = "Failed to create session index";
    co_return co_await on_connection(pool, table_step, [](drivers::SqliteConnection& db) -> Result<void> {
        return with_schema_lock(db, [&]() -> Result<void> {
            RETURN_IF_ERROR(execute(db, table_step, create_table));
            for (const auto index : create_indexes) RETURN_IF_ERROR(execute(db, index_step, index));
            return {};
        }, [](const drivers::SqlError& error) { return AuthError::Generic("Failed to create session table: " + error.message); });
    });
}

SessionTask<void> SqliteSessionStore::ping() {
    constexpr std::string_view step = "Failed to ping the session store";
    co_return co_await on_connection<drivers::Access::read_only>(
        pool_, step, [&](drivers::SqliteConnection& db) { return execute(db, step, "SELECT 1"); });
}

}  // namespace sentrel::session
