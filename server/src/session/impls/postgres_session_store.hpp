#pragma once
// The session store on PostgreSQL, in the table `session`: numbered "$n" parameters, and the id
// list of delete_sessions bound as one text array, so that its statement never changes.

#include "drivers/postgres/pool.hpp"
#include "session/impls/sql_session_store.hpp"

namespace sentrel::session {

class PostgresSessionStore final : public SqlSessionStore {
public:
    explicit PostgresSessionStore(drivers::PostgresPool pool, UnixClock clock = unix_now);

private:
    boost::asio::awaitable<std::expected<void, drivers::SqlError>> with_connection(
        const std::function<void(SessionStatements&)>& work) const override;
    boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, drivers::SqlError>> run_alone(
        std::string_view sql, std::span<const SessionSqlValue> params) const override;

    drivers::PostgresPool pool_;
};

// Creates the table `session` and its two indexes when missing; an existing table is left as it is.
SessionTask<void> create_postgres_session_schema(const drivers::PostgresPool& pool);

}  // namespace sentrel::session
