// The SQL session store, compiled once for PostgreSQL.

#include "session/impls/postgres_session_store.hpp"

#include <fmt/format.h>

#include "session/impls/sql_session_operations.hpp"

namespace sentrel::session {

std::string PostgresSessionDialect::select_sessions_for_clients(std::size_t clients) {
    std::string conditions;
    for (std::size_t k = 0; k < clients; ++k) {
        if (k > 0) conditions += " OR ";
        conditions += fmt::format("(username = ${} AND auth_scheme = ${})", 2 * k + 4, 2 * k + 5);
    }
    return fmt::format(
        "SELECT {}\n"
        "FROM session\n"
        "WHERE realm_id = $1 AND stale_at > $2 AND max_age_seconds > $3::NUMERIC - created_at\n"
        "AND ({})",
        listed_select_list(), conditions);
}

template class SqlSessionStore<PostgresSessionDialect>;

SessionTask<void> open_postgres_session_schema(const drivers::PostgresPool& pool, drivers::OlderSchema older) {
    return open_session_schema<PostgresSessionDialect>(pool, older);
}

}  // namespace sentrel::session
