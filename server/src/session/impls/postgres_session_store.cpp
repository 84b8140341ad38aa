// The SQL session store, compiled once for PostgreSQL.

#include "session/impls/postgres_session_store.hpp"

#include "session/impls/sql_session_operations.hpp"

namespace sentrel::session {

template class SqlSessionStore<PostgresSessionDialect>;

SessionTask<void> open_postgres_session_schema(const drivers::PostgresPool& pool, drivers::OlderSchema older) {
    return open_session_schema<PostgresSessionDialect>(pool, older);
}

}  // namespace sentrel::session
