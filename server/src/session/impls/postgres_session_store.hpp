#pragma once
// The session store on PostgreSQL: a read in one statement through the per-loop pipeline, and the
// id list of delete_sessions bound as one text array, so that its statement never changes; the
// other statements are those of session_sql.hpp and login_throttle_sql.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "session/impls/login_throttle_sql.hpp"
#include "session/impls/session_sql.hpp"
#include "session/impls/sql_session_store.hpp"
#include "sql/dialects/postgres.hpp"

namespace sentrel::session {

struct PostgresSessionDialect : sql::dialects::Postgres,
                                session_sql::SessionStatements,
                                login_throttle_sql::ThrottleStatements,
                                login_throttle_sql::OnConflictThrottleUpserts {
    using Options = NoSessionOptions;
    static constexpr bool reads_alone = true;
    static constexpr std::size_t reads_batched_up_to = 0;
    static constexpr bool writes_batched = false;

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

    // The charge of a client count in PostgreSQL's terms: its shift takes typed operands, and each
    // value it compares more than once is bound once.
    static constexpr std::string_view charge_client =
        "INSERT INTO login_throttle_clients (realm_id, username, scheme, client, failures, last_failure_ms, opened_by, "
        "charged_by)\n"
        "VALUES ($1, $2, $3, $4, 1, $5, $6, $6)\n"
        "ON CONFLICT (realm_id, username, scheme, client) DO UPDATE SET\n"
        "failures = CASE WHEN login_throttle_clients.last_failure_ms <= $7 THEN 1 ELSE login_throttle_clients.failures + 1 END,\n"
        "opened_by = CASE WHEN login_throttle_clients.last_failure_ms <= $7 THEN excluded.opened_by "
        "ELSE login_throttle_clients.opened_by END,\n"
        "last_failure_ms = excluded.last_failure_ms,\n"
        "charged_by = excluded.charged_by\n"
        "WHERE login_throttle_clients.last_failure_ms <= $7 OR login_throttle_clients.failures < $8\n"
        "OR login_throttle_clients.last_failure_ms + LEAST($9::BIGINT << GREATEST(LEAST(login_throttle_clients.failures - $8, $10), "
        "0)::INTEGER, $11) <= $5";
    static auto charge_client_arguments(const login_throttle_sql::ChargeValues& v) {
        return std::tuple{v.realm_id,        v.username,           v.scheme,
                          v.client,          v.now_ms,             v.charge_id,
                          v.lapse_cutoff_ms, client_failures_before_waiting, client_first_wait_ms,
                          client_wait_doublings, client_longest_wait_ms};
    }
    static constexpr std::string_view create_login_throttle_table =
        "CREATE TABLE IF NOT EXISTS login_throttle (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    last_failure_ms BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username)\n"
        ")";
    // The account throttle's counts since they are kept per client; login_throttle stays for the
    // older servers that may still run on the store.
    static constexpr std::string_view create_login_throttle_clients_table =
        "CREATE TABLE IF NOT EXISTS login_throttle_clients (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    scheme TEXT NOT NULL,\n"
        "    client TEXT NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    last_failure_ms BIGINT NOT NULL,\n"
        "    opened_by BIGINT NOT NULL,\n"
        "    charged_by BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme, client)\n"
        ")";
    static constexpr std::string_view create_login_throttle_accounts_table =
        "CREATE TABLE IF NOT EXISTS login_throttle_accounts (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    scheme TEXT NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    window_start_ms BIGINT NOT NULL,\n"
        "    opened_by BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme)\n"
        ")";
    static constexpr std::string_view create_login_known_clients_table =
        "CREATE TABLE IF NOT EXISTS login_known_clients (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    scheme TEXT NOT NULL,\n"
        "    client TEXT NOT NULL,\n"
        "    known_until_ms BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme, client)\n"
        ")";

    // The numbered steps (sql/schema_version.hpp): append new ones at the end, never change one
    // that a release has run.
    static constexpr sql::SchemaStep schema_steps[] = {
        /* 1 */ {{create_session_table, session_sql::create_session_stale_at_index,
                  session_sql::create_session_client_index}},
        /* 2 */ {{create_login_throttle_table, session_sql::create_login_throttle_index}},
        /* 3 */ {{create_login_throttle_clients_table, session_sql::create_login_throttle_clients_index}},
        /* 4 */ {{create_login_throttle_accounts_table, session_sql::create_login_throttle_accounts_index}},
        /* 5 */ {{create_login_known_clients_table, session_sql::create_login_known_clients_index}},
    };
};

using PostgresSessionStore = SqlSessionStore<PostgresSessionDialect>;
extern template class SqlSessionStore<PostgresSessionDialect>;

SessionTask<void> open_postgres_session_schema(const drivers::PostgresPool& pool, drivers::OlderSchema older);

}  // namespace sentrel::session
