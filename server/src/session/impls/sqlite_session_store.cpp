// The SQL session store, compiled once for SQLite.

#include "session/impls/sqlite_session_store.hpp"

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/sql_session_operations.hpp"

namespace sentrel::session {

std::expected<void, AuthError> SqliteSessionDialect::durably(
    Connection& db, std::string_view step,
    const std::function<std::expected<void, AuthError>(Connection&)>& deletion) {
    // The level belongs to the connection, so it is read first and put back afterwards. SQLite
    // refuses to change it inside a transaction, so `deletion` must begin and end its own.
    ASSIGN_OR_RETURN(const std::int64_t level, Sql::fetch_integer(db, "PRAGMA synchronous"), failing(step));
    constexpr std::int64_t full = 2;
    // SQLite numbers NORMAL 1, FULL 2 and EXTRA 3: a connection at 2 or 3 needs no switch.
    if (level >= full) return deletion(db);
    RETURN_IF_ERROR(db.execute("PRAGMA synchronous = FULL"), failing(step));
    // Held until the level is restored, so a deletion that returns an error restores it too.
    auto deleted = deletion(db);
    RETURN_IF_ERROR(db.execute(fmt::format("PRAGMA synchronous = {}", level)), failing(step));
    return deleted;
}

template class SqlSessionStore<SqliteSessionDialect>;

SessionTask<void> open_sqlite_session_schema(const drivers::SqlitePool& pool, drivers::OlderSchema older) {
    return open_session_schema<SqliteSessionDialect>(pool, older);
}

}  // namespace sentrel::session
