#pragma once
// The session store on MySQL, in the table `session`: the "?" statements of the SQLite store,
// word for word, on a pool of MySQL connections; on MariaDB a read is one compound statement.

#include "drivers/mysql/pool.hpp"
#include "session/impls/sql_session_store.hpp"

namespace sentrel::session {

// How a session is read: in one statement where the server takes it, or always in the three
// statements that every server takes.
enum class MySqlSessionReads { as_the_server_allows, in_separate_statements };

class MySqlSessionStore final : public SqlSessionStore {
public:
    explicit MySqlSessionStore(drivers::MySqlPool pool, UnixClock clock = unix_now,
                               MySqlSessionReads reads = MySqlSessionReads::as_the_server_allows);

private:
    boost::asio::awaitable<std::expected<void, drivers::SqlError>> with_connection(
        const std::function<void(SessionStatements&)>& work) const override;

    drivers::MySqlPool pool_;
    MySqlSessionReads reads_;
};

// Creates the table `session` with its two indexes when missing; an existing table is left as it is.
SessionTask<void> create_mysql_session_schema(const drivers::MySqlPool& pool);

}  // namespace sentrel::session
