#pragma once
// The session store on PostgreSQL: numbered "$n" parameters, a read in one statement through the
// per-loop pipeline, and the id list of delete_sessions bound as one text array, so that its
// statement never changes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "session/impls/session_sql.hpp"
#include "session/impls/sql_session_store.hpp"
#include "sql/dialects/postgres.hpp"

namespace sentrel::session {

struct PostgresSessionDialect : sql::dialects::Postgres {
    using Options = NoSessionOptions;
    static constexpr bool reads_alone = true;
    static constexpr std::size_t reads_batched_up_to = 0;
    static constexpr bool writes_batched = false;

    static constexpr std::string_view insert_session =
        "INSERT INTO session (session_id, realm_id, username, auth_scheme, cookie_string, stale_at, "
        "max_stale_age_seconds, max_age_seconds, created_at)\n"
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

    // Deletes an ended session or moves a live one's idle deadline to the earlier of its absolute
    // end and now plus its idle limit, writing nothing when it would not move, and yields the row
    // as it was before, in the columns of the lookup. Sums are taken in NUMERIC, which cannot
    // overflow, and the deadline is then held within BIGINT: the saturating sums of the other
    // stores, for any row a table may hold.
    static constexpr std::string_view read_and_slide =
        "WITH found AS (\n"
        "    SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds,\n"
        "        max_age_seconds, $2 > stale_at OR $2 > created_at::NUMERIC + max_age_seconds AS ended,\n"
        "        GREATEST(LEAST(created_at::NUMERIC + max_age_seconds, $2::NUMERIC + max_stale_age_seconds,\n"
        "            9223372036854775807), -9223372036854775808)::BIGINT AS next_stale_at\n"
        "    FROM session\n"
        "    WHERE session_id = $1\n"
        "), removed AS (\n"
        "    DELETE FROM session USING found\n"
        "    WHERE session.session_id = $1 AND found.ended\n"
        "), slid AS (\n"
        "    UPDATE session SET stale_at = found.next_stale_at\n"
        "    FROM found\n"
        "    WHERE session.session_id = $1 AND NOT found.ended AND found.next_stale_at <> found.stale_at\n"
        ")\n"
        "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
        "max_age_seconds\n"
        "FROM found";
    static std::tuple<std::string_view, std::int64_t> read_parameters(std::string_view session_id, std::int64_t now) {
        return {session_id, now};
    }

    static constexpr std::string_view delete_expired_sessions =
        "DELETE FROM session\nWHERE stale_at <= $1 OR max_age_seconds <= $2::NUMERIC - created_at";
    static constexpr std::string_view delete_sessions_for_realm = "DELETE FROM session\nWHERE realm_id = $1";
    // Client k (from 0) compares its user name with ${2k+4} and its scheme text with ${2k+5}.
    static std::string select_sessions_for_clients(std::size_t clients);
    static std::string delete_sessions(std::size_t) { return "DELETE FROM session\nWHERE session_id = ANY($1)"; }

    static constexpr std::string_view create_session_table =
        "CREATE TABLE IF NOT EXISTS session (\n"
        "    session_id TEXT PRIMARY KEY,\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    auth_scheme TEXT NOT NULL,\n"
        "    cookie_string TEXT NOT NULL,\n"
        "    stale_at BIGINT NOT NULL,\n"
        "    max_stale_age_seconds BIGINT NOT NULL,\n"
        "    max_age_seconds BIGINT NOT NULL,\n"
        "    created_at BIGINT NOT NULL\n"
        ")";

    // The login throttle's statements of session_sql.hpp, with numbered parameters.
    static constexpr std::string_view select_login_failures =
        "SELECT failures, last_failure_ms\n"
        "FROM login_throttle\n"
        "WHERE realm_id = $1 AND username = $2 AND last_failure_ms > $3";
    static constexpr std::string_view record_login_failure =
        "INSERT INTO login_throttle (realm_id, username, failures, last_failure_ms)\n"
        "VALUES ($1, $2, 1, $3)\n"
        "ON CONFLICT (realm_id, username) DO UPDATE SET\n"
        "failures = CASE WHEN login_throttle.last_failure_ms > $4 THEN login_throttle.failures + 1 ELSE 1 END,\n"
        "last_failure_ms = $5";
    static constexpr std::string_view clear_login_failures =
        "DELETE FROM login_throttle\nWHERE realm_id = $1 AND username = $2";
    static constexpr std::string_view delete_lapsed_login_failures =
        "DELETE FROM login_throttle\nWHERE last_failure_ms <= $1";
    static constexpr std::string_view create_login_throttle_table =
        "CREATE TABLE IF NOT EXISTS login_throttle (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    last_failure_ms BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username)\n"
        ")";

    // The numbered steps (sql/schema_version.hpp): append new ones at the end, never change one
    // that a release has run.
    static constexpr sql::SchemaStep schema_steps[] = {
        /* 1 */ {{create_session_table, session_sql::create_session_stale_at_index,
                  session_sql::create_session_client_index}},
        /* 2 */ {{create_login_throttle_table, session_sql::create_login_throttle_index}},
    };
};

using PostgresSessionStore = SqlSessionStore<PostgresSessionDialect>;
extern template class SqlSessionStore<PostgresSessionDialect>;

SessionTask<void> open_postgres_session_schema(const drivers::PostgresPool& pool, drivers::OlderSchema older);

}  // namespace sentrel::session
