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

    static constexpr std::string_view charge_client = login_throttle_sql::mysql_charge_client;
    static constexpr std::string_view charge_account = login_throttle_sql::mysql_charge_account;
    static constexpr std::string_view record_known_client = login_throttle_sql::mysql_record_known;
    static auto charge_client_arguments(const login_throttle_sql::ChargeValues& values) {
        return login_throttle_sql::mysql_charge_client_arguments(values);
    }

    // The tables with their indexes, which are part of the table statements in this dialect.
    static constexpr std::string_view create_session_table =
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
    static constexpr std::string_view create_login_throttle_table =
        "CREATE TABLE IF NOT EXISTS login_throttle (\n"
        "    realm_id VARCHAR(255) NOT NULL,\n"
        "    username VARCHAR(255) NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    last_failure_ms BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username),\n"
        "    INDEX idx_login_throttle_last_failure (last_failure_ms)\n"
        ")";
    // The account throttle's counts since they are kept per client; login_throttle stays for the
    // older servers that may still run on the store.
    static constexpr std::string_view create_login_throttle_clients_table =
        "CREATE TABLE IF NOT EXISTS login_throttle_clients (\n"
        "    realm_id VARCHAR(255) NOT NULL,\n"
        "    username VARCHAR(255) NOT NULL,\n"
        "    scheme VARCHAR(50) NOT NULL,\n"
        "    client VARCHAR(64) NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    last_failure_ms BIGINT NOT NULL,\n"
        "    opened_by BIGINT NOT NULL,\n"
        "    charged_by BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme, client),\n"
        "    INDEX idx_login_throttle_clients_last_failure (last_failure_ms)\n"
        ")";
    static constexpr std::string_view create_login_throttle_accounts_table =
        "CREATE TABLE IF NOT EXISTS login_throttle_accounts (\n"
        "    realm_id VARCHAR(255) NOT NULL,\n"
        "    username VARCHAR(255) NOT NULL,\n"
        "    scheme VARCHAR(50) NOT NULL,\n"
        "    failures BIGINT NOT NULL,\n"
        "    window_start_ms BIGINT NOT NULL,\n"
        "    opened_by BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme),\n"
        "    INDEX idx_login_throttle_accounts_window (window_start_ms)\n"
        ")";
    static constexpr std::string_view create_login_known_clients_table =
        "CREATE TABLE IF NOT EXISTS login_known_clients (\n"
        "    realm_id VARCHAR(255) NOT NULL,\n"
        "    username VARCHAR(255) NOT NULL,\n"
        "    scheme VARCHAR(50) NOT NULL,\n"
        "    client VARCHAR(64) NOT NULL,\n"
        "    known_until_ms BIGINT NOT NULL,\n"
        "    PRIMARY KEY (realm_id, username, scheme, client),\n"
        "    INDEX idx_login_known_clients_until (known_until_ms)\n"
        ")";
    // The numbered steps (sql/schema_version.hpp): append new ones at the end, never change one
    // that a release has run.
    static constexpr sql::SchemaStep schema_steps[] = {
        /* 1 */ {{create_session_table}},
        /* 2 */ {{create_login_throttle_table}},
        /* 3 */ {{create_login_throttle_clients_table}},
        /* 4 */ {{create_login_throttle_accounts_table}},
        /* 5 */ {{create_login_known_clients_table}},
    };
    // After an upgrade: realm ids and user names compare byte for byte, so a table made with
    // another collation (an older store's, or the server's default for a new one) is converted.
    static std::expected<void, drivers::SqlError> finish_schema(Connection& db);
};

using MySqlSessionStore = SqlSessionStore<MySqlSessionDialect>;
extern template class SqlSessionStore<MySqlSessionDialect>;

SessionTask<void> open_mysql_session_schema(const drivers::MySqlPool& pool, drivers::OlderSchema older);

}  // namespace sentrel::session
