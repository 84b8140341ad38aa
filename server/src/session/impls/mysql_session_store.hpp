#pragma once
// The session store on MySQL: the "?" statements of the SQLite store, word for word, on a pool of
// MySQL connections; on MariaDB the reads of a batch are one compound statement.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "session/impls/question_mark_session_dialect.hpp"
#include "session/impls/sql_session_store.hpp"
#include "sql/dialects/mysql.hpp"

namespace sentrel::session {

// How a session is read: in one statement where the server takes it, or always in the three
// statements that every server takes.
enum class MySqlSessionReads { as_the_server_allows, in_separate_statements };

struct MySqlSessionDialect : QuestionMarkSessionDialect<sql::dialects::MySql> {
    using Options = MySqlSessionReads;
    static constexpr bool writes_batched = false;

    // Reads of one event loop go out together (LoopBatches), this many at most.
    static constexpr std::size_t reads_batched_up_to = 64;

    // MySQL 8 reads in the three statements of session_sql.hpp, session by session; MariaDB
    // reads `ids` sessions in one compound statement, with parameters: now, then the ids three
    // times. Sums are taken in DECIMAL, which cannot overflow, and the deadline is then held
    // within BIGINT: the saturating sums of the three statements, for any row a table may hold.
    // An update to the value a row already holds writes nothing. Columns: those of
    // select_session, then session_id.
    static std::string read_and_slide_all(std::size_t ids);
    static constexpr int read_all_id_column = 8;
    static bool reads_at_once(const Connection& db, Options reads) {
        return reads == MySqlSessionReads::as_the_server_allows && db.is_mariadb();
    }

    static constexpr std::string_view record_login_failure =
        "INSERT INTO login_throttle (realm_id, username, failures, last_failure_ms)\n"
        "VALUES (?, ?, 1, ?)\n"
        "ON DUPLICATE KEY UPDATE\n"
        "failures = CASE WHEN login_throttle.last_failure_ms > ? THEN login_throttle.failures + 1 ELSE 1 END,\n"
        "last_failure_ms = ?";

    // The SQLite text with its last condition on a line of its own.
    static std::string select_sessions_for_clients(std::size_t clients);

    // The table with its indexes, which are part of the table statement in this dialect. Realm
    // ids and user names compare byte for byte; a table made with another collation is converted.
    static std::expected<void, AuthError> create_tables(Connection& db);
};

using MySqlSessionStore = SqlSessionStore<MySqlSessionDialect>;
extern template class SqlSessionStore<MySqlSessionDialect>;

SessionTask<void> create_mysql_session_schema(const drivers::MySqlPool& pool);

}  // namespace sentrel::session
