#pragma once
// The session store on MySQL: the "?" statements of the SQLite store, word for word, on a pool of
// MySQL connections; on MariaDB a read is one compound statement.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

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

    // MySQL 8 reads in the three statements of session_sql.hpp; MariaDB in one compound
    // statement. Sums are taken in DECIMAL, which cannot overflow, and the deadline is then held
    // within BIGINT: the saturating sums of the three statements, for any row a table may hold.
    // An update to the value a row already holds writes nothing.
    static constexpr std::string_view read_and_slide =
        "BEGIN NOT ATOMIC\n"
        "DECLARE read_at BIGINT DEFAULT ?;\n"
        "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
        "max_age_seconds\n"
        "FROM session\n"
        "WHERE session_id = ?;\n"
        "DELETE FROM session\n"
        "WHERE session_id = ? AND (read_at > stale_at OR read_at > CAST(created_at AS DECIMAL(20)) + "
        "max_age_seconds);\n"
        "UPDATE session\n"
        "SET stale_at = CAST(GREATEST(LEAST(CAST(created_at AS DECIMAL(20)) + max_age_seconds,\n"
        "    CAST(read_at AS DECIMAL(20)) + max_stale_age_seconds, 9223372036854775807), -9223372036854775808) AS "
        "SIGNED)\n"
        "WHERE session_id = ?;\n"
        "END";
    static std::tuple<std::int64_t, std::string_view, std::string_view, std::string_view> read_parameters(
        std::string_view session_id, std::int64_t now) {
        return {now, session_id, session_id, session_id};
    }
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
