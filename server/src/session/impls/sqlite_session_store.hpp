#pragma once
// The session store on SQLite. Every statement is prepared with "?" parameters; only the number
// of placeholders of the two list operations depends on the call. SQLite lets one connection
// write at a time and puts the others to sleep for milliseconds before they retry; the store's
// own writers queue in SqliteBatchedWrites instead, and commit together.

#include <expected>
#include <functional>
#include <string_view>

#include "session/impls/login_throttle_sql.hpp"
#include "session/impls/question_mark_session_dialect.hpp"
#include "session/impls/session_sql.hpp"
#include "session/impls/sql_session_store.hpp"
#include "sql/dialects/sqlite.hpp"

namespace sentrel::session {

struct SqliteSessionDialect : QuestionMarkSessionDialect<sql::dialects::Sqlite>, login_throttle_sql::OnConflictThrottleUpserts {
    using Options = NoSessionOptions;
    static constexpr bool writes_batched = true;

    static constexpr std::string_view create_session_table =
        "CREATE TABLE IF NOT EXISTS session (\n"
        "    session_id TEXT PRIMARY KEY,\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    auth_scheme TEXT NOT NULL,\n"
        "    cookie_string TEXT NOT NULL,\n"
        "    stale_at INTEGER NOT NULL,\n"
        "    max_stale_age_seconds INTEGER NOT NULL,\n"
        "    max_age_seconds INTEGER NOT NULL,\n"
        "    created_at INTEGER NOT NULL\n"
        ")";
    static constexpr std::string_view create_login_throttle_table =
        "CREATE TABLE IF NOT EXISTS login_throttle (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    failures INTEGER NOT NULL,\n"
        "    last_failure_ms INTEGER NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username)\n"
        ")";
    // The account throttle's counts since they are kept per client (login_throttle_sql.hpp);
    // login_throttle stays for the older servers that may still run on the store.
    static constexpr std::string_view create_login_throttle_clients_table =
        "CREATE TABLE IF NOT EXISTS login_throttle_clients (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    scheme TEXT NOT NULL,\n"
        "    client TEXT NOT NULL,\n"
        "    failures INTEGER NOT NULL,\n"
        "    last_failure_ms INTEGER NOT NULL,\n"
        "    opened_by INTEGER NOT NULL,\n"
        "    charged_by INTEGER NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme, client)\n"
        ")";
    static constexpr std::string_view create_login_throttle_accounts_table =
        "CREATE TABLE IF NOT EXISTS login_throttle_accounts (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    scheme TEXT NOT NULL,\n"
        "    failures INTEGER NOT NULL,\n"
        "    window_start_ms INTEGER NOT NULL,\n"
        "    opened_by INTEGER NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme)\n"
        ")";
    static constexpr std::string_view create_login_known_clients_table =
        "CREATE TABLE IF NOT EXISTS login_known_clients (\n"
        "    realm_id TEXT NOT NULL,\n"
        "    username TEXT NOT NULL,\n"
        "    scheme TEXT NOT NULL,\n"
        "    client TEXT NOT NULL,\n"
        "    known_until_ms INTEGER NOT NULL,\n"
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

    static constexpr std::string_view charge_client = login_throttle_sql::sqlite_charge_client;
    static auto charge_client_arguments(const login_throttle_sql::ChargeValues& values) {
        return login_throttle_sql::sqlite_charge_client_arguments(values);
    }

    // Runs `deletion(db)` durably although the store may trade the last slides and logins for
    // speed: a power cut must not bring back a session that was ended.
    static std::expected<void, AuthError> durably(
        Connection& db, std::string_view step,
        const std::function<std::expected<void, AuthError>(Connection&)>& deletion);
};

using SqliteSessionStore = SqlSessionStore<SqliteSessionDialect>;
extern template class SqlSessionStore<SqliteSessionDialect>;

SessionTask<void> open_sqlite_session_schema(const drivers::SqlitePool& pool, drivers::OlderSchema older);

}  // namespace sentrel::session
