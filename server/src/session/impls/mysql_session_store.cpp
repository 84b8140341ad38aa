// The SQL session store, compiled once for MySQL and MariaDB.

#include "session/impls/mysql_session_store.hpp"

#include <array>

#include <fmt/format.h>

#include "drivers/mysql/collation.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/sql_session_operations.hpp"
#include "sql/placeholder_list.hpp"

namespace sentrel::session {
namespace {

constexpr std::string_view create_table =
    "CREATE TABLE IF NOT EXISTS session (\n"
    "    session_id VARCHAR(64) PRIMARY KEY,\n"
    "    realm_id VARCHAR(255) NOT NULL,\n"
    "    username VARCHAR(255) NOT NULL,\n"
    "    auth_scheme VARCHAR(50) NOT NULL,\n"
    "    cookie_string TEXT NOT NULL,\n"
    "    stale_at BIGINT NOT NULL,\n"
    "    max_stale_age_seconds BIGINT NOT NULL,\n"
    "    max_age_seconds BIGINT NOT NULL,\n"
    "    created_at BIGINT NOT NULL,\n"
    "    INDEX idx_session_stale_at (stale_at),\n"
    "    INDEX idx_session_realm_user (realm_id, username, auth_scheme)\n"
    ")";

constexpr std::string_view create_login_throttle_table =
    "CREATE TABLE IF NOT EXISTS login_throttle (\n"
    "    realm_id VARCHAR(255) NOT NULL,\n"
    "    username VARCHAR(255) NOT NULL,\n"
    "    failures BIGINT NOT NULL,\n"
    "    last_failure_ms BIGINT NOT NULL,\n"
    "    PRIMARY KEY (realm_id, username),\n"
    "    INDEX idx_login_throttle_last_failure (last_failure_ms)\n"
    ")";

std::expected<void, drivers::SqlError> create_session_tables(drivers::MySqlConnection& db) {
    constexpr std::array<drivers::IdentifierColumn, 4> identifier_columns{{{"session", "realm_id"},
                                                                          {"session", "username"},
                                                                          {"login_throttle", "realm_id"},
                                                                          {"login_throttle", "username"}}};
    ASSIGN_OR_RETURN(const auto collation, drivers::binary_nopad_collation(db));
    RETURN_IF_ERROR(drivers::convert_identifier_tables(db, collation, identifier_columns, {}));
    RETURN_IF_ERROR(db.execute(drivers::with_table_collation(create_table, collation)));
    return db.execute(drivers::with_table_collation(create_login_throttle_table, collation));
}

}  // namespace

std::string MySqlSessionDialect::read_and_slide_all(std::size_t ids) {
    const std::string listed = sql::question_marks(ids);
    return fmt::format(
        "BEGIN NOT ATOMIC\n"
        "DECLARE read_at BIGINT DEFAULT ?;\n"
        "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
        "max_age_seconds, session_id\n"
        "FROM session\n"
        "WHERE session_id IN ({0});\n"
        "DELETE FROM session\n"
        "WHERE session_id IN ({0}) AND (read_at > stale_at OR read_at > CAST(created_at AS DECIMAL(20)) + "
        "max_age_seconds);\n"
        "UPDATE session\n"
        "SET stale_at = CAST(GREATEST(LEAST(CAST(created_at AS DECIMAL(20)) + max_age_seconds,\n"
        "    CAST(read_at AS DECIMAL(20)) + max_stale_age_seconds, 9223372036854775807), -9223372036854775808) AS "
        "SIGNED)\n"
        "WHERE session_id IN ({0});\n"
        "END",
        listed);
}

std::string MySqlSessionDialect::select_sessions_for_clients(std::size_t clients) {
    std::string sql = session_sql::select_sessions_for_clients(clients);
    if (const auto last = sql.rfind(" AND ("); last != std::string::npos) sql[last] = '\n';
    return sql;
}

std::expected<void, AuthError> MySqlSessionDialect::create_tables(Connection& db) {
    RETURN_IF_ERROR(create_session_tables(db), [](const drivers::SqlError& error) {
        return AuthError::Generic("Failed to create session table: " + error.message);
    });
    return {};
}

template class SqlSessionStore<MySqlSessionDialect>;

SessionTask<void> create_mysql_session_schema(const drivers::MySqlPool& pool) {
    return create_session_schema<MySqlSessionDialect>(pool);
}

}  // namespace sentrel::session
