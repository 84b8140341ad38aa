#pragma once
// The credential schema on MySQL: the tables in creation order, the column additions of older
// databases (looked up first: MySQL 8 has no ADD COLUMN IF NOT EXISTS) and the numbered steps
// that run them; after an upgrade, identifier columns are brought to a binary NO PAD collation.

#include <array>
#include <expected>
#include <string_view>

#include "drivers/mysql/collation.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "database/impls/sql/schema_step_texts.hpp"
#include "sql/schema_table.hpp"

namespace sentrel::database::mysql_store {

// REGEXP's `$` also matches before a final line feed: the id is checked for any byte outside the set.
inline constexpr std::string_view create_realm_table = R"(
    CREATE TABLE IF NOT EXISTS realm (
        id VARCHAR(255) PRIMARY KEY NOT NULL,
        auth_params JSON NOT NULL,
        cookie_max_age_seconds BIGINT UNSIGNED NOT NULL,
        max_stale_age_seconds BIGINT UNSIGNED NOT NULL,
        certificate_max_age_seconds BIGINT UNSIGNED NOT NULL DEFAULT 31536000,
        CHECK (id <> '' AND id NOT REGEXP '[^a-zA-Z0-9_-]')
    )
)";

inline constexpr std::string_view create_userpass_table = R"(
    CREATE TABLE IF NOT EXISTS userpass (
        realm VARCHAR(255) NOT NULL,
        username VARCHAR(255) NOT NULL,
        password BLOB NOT NULL,
        change_password BOOLEAN NOT NULL DEFAULT FALSE,
        roles TEXT NOT NULL,
        extra_claims TEXT,
        PRIMARY KEY (realm, username),
        FOREIGN KEY (realm) REFERENCES realm(id) ON DELETE CASCADE
    )
)";

// The comment line needs the line feeds kept: folded into one line it would hide the rest.
inline constexpr std::string_view create_admin_table = R"(
    CREATE TABLE IF NOT EXISTS admin (
        id VARCHAR(255) PRIMARY KEY,
        userpass VARCHAR(255),
        jwt TEXT,
        fido2 TEXT,
        digital_credentials JSON,
        certificate TEXT,

        -- TOTP/2FA fields
        totp_enabled BOOLEAN DEFAULT FALSE,
        totp_secret VARCHAR(4096),
        totp_auth_url TEXT
    )
)";

inline constexpr std::string_view create_admin_realms_table = R"(
    CREATE TABLE IF NOT EXISTS admin_realms (
        admin_id VARCHAR(255) NOT NULL,
        realm_id VARCHAR(255) NOT NULL,
        PRIMARY KEY (admin_id, realm_id),
        FOREIGN KEY (admin_id) REFERENCES admin(id) ON DELETE CASCADE,
        FOREIGN KEY (realm_id) REFERENCES realm(id) ON DELETE CASCADE
    )
)";

inline constexpr std::string_view create_app_tokens_table = R"(
    CREATE TABLE IF NOT EXISTS app_tokens (
        token_hash          BLOB        NOT NULL,
        entity              TEXT        NOT NULL,
        policies            TEXT        NOT NULL,
        expiry              BIGINT      NOT NULL,
        renewable           TINYINT(1)  NOT NULL DEFAULT 0,
        lease_duration_secs BIGINT      NOT NULL DEFAULT 3600,
        created_at          BIGINT      NOT NULL,
        PRIMARY KEY (token_hash(64))
    )
)";

inline constexpr std::string_view create_approle_roles_table = R"(
    CREATE TABLE IF NOT EXISTS approle_roles (
        name                VARCHAR(255) NOT NULL PRIMARY KEY,
        role_id             VARCHAR(255) NOT NULL UNIQUE,
        secret_id_ttl_secs  BIGINT       NOT NULL DEFAULT 0,
        token_ttl_secs      BIGINT       NOT NULL DEFAULT 3600,
        bind_secret_id      TINYINT(1)   NOT NULL DEFAULT 1,
        token_policies      TEXT         NOT NULL
    )
)";

inline constexpr std::string_view create_app_secret_ids_table = R"(
    CREATE TABLE IF NOT EXISTS app_secret_ids (
        accessor            VARCHAR(36)  NOT NULL PRIMARY KEY,
        secret_id_hash      BLOB         NOT NULL,
        role_name           VARCHAR(255) NOT NULL,
        expiry              BIGINT       NOT NULL DEFAULT 0,
        num_uses_remaining  BIGINT       NOT NULL DEFAULT -1,
        FOREIGN KEY (role_name) REFERENCES approle_roles(name) ON DELETE CASCADE
    )
)";

inline constexpr std::string_view create_k8s_roles_table = R"(
    CREATE TABLE IF NOT EXISTS k8s_roles (
        name                    VARCHAR(255) NOT NULL PRIMARY KEY,
        jwks_url                TEXT         NOT NULL,
        bound_sa_names          TEXT         NOT NULL,
        bound_sa_namespaces     TEXT         NOT NULL,
        token_ttl_secs          BIGINT       NOT NULL DEFAULT 3600,
        expected_issuer         TEXT,
        bound_audiences         TEXT         NOT NULL DEFAULT ('[]')
    )
)";

inline constexpr std::string_view realm_has_certificate_age =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='realm' AND "
    "column_name='certificate_max_age_seconds'";
inline constexpr std::string_view userpass_has_roles =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='userpass' AND "
    "column_name='roles'";
inline constexpr std::string_view userpass_has_extra_claims =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='userpass' AND "
    "column_name='extra_claims'";
inline constexpr std::string_view admin_has_totp_last_step_start =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='admin' AND "
    "column_name='totp_last_step_start'";
inline constexpr std::string_view app_tokens_has_role_kind =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='app_tokens' AND "
    "column_name='role_kind'";
inline constexpr std::string_view k8s_roles_has_expected_issuer =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='k8s_roles' AND "
    "column_name='expected_issuer'";
inline constexpr std::string_view k8s_roles_has_bound_audiences =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='k8s_roles' AND "
    "column_name='bound_audiences'";

// Columns compared with names from requests: realm ids, user names, administrator ids and
// identities, role names and role ids.
inline constexpr std::array<drivers::IdentifierColumn, 15> identifier_columns{{
    {"realm", "id"},
    {"userpass", "realm"},
    {"userpass", "username"},
    {"admin", "id"},
    {"admin", "userpass"},
    {"admin", "jwt"},
    {"admin", "fido2"},
    {"admin", "certificate"},
    {"admin_realms", "admin_id"},
    {"admin_realms", "realm_id"},
    {"approle_roles", "name"},
    {"approle_roles", "role_id"},
    {"app_secret_ids", "role_name"},
    {"k8s_roles", "name"},
    {"app_tokens", "role_name"},
}};

inline constexpr std::array<drivers::ForeignKey, 4> foreign_keys{{
    {{"userpass", "realm"}, {"realm", "id"}},
    {{"admin_realms", "admin_id"}, {"admin", "id"}},
    {{"admin_realms", "realm_id"}, {"realm", "id"}},
    {{"app_secret_ids", "role_name"}, {"approle_roles", "name"}},
}};

// The numbered steps (sql/schema_version.hpp): append new ones at the end, never change one
// that a release has run.
struct Schema {
    static constexpr sql::SchemaStep steps[] = {
        /* 1 */ {{create_realm_table, create_userpass_table, create_admin_table, create_admin_realms_table}},
        /* 2 */ {{create_app_tokens_table, create_approle_roles_table, create_app_secret_ids_table,
                  create_k8s_roles_table}},
        /* 3 */ {{"ALTER TABLE realm ADD COLUMN certificate_max_age_seconds BIGINT UNSIGNED NOT NULL DEFAULT 31536000"},
                 realm_has_certificate_age},
        // Existing credentials get an empty role list before the column becomes NOT NULL.
        /* 4 */ {{"ALTER TABLE userpass ADD COLUMN roles TEXT", "UPDATE userpass SET roles = '[]' WHERE roles IS NULL",
                  "ALTER TABLE userpass MODIFY COLUMN roles TEXT NOT NULL"},
                 userpass_has_roles},
        /* 5 */ {{sql_store::schema_step_texts::add_userpass_extra_claims}, userpass_has_extra_claims},
        /* 6 */ {{sql_store::schema_step_texts::add_k8s_roles_expected_issuer}, k8s_roles_has_expected_issuer},
        /* 7 */ {{"ALTER TABLE k8s_roles ADD COLUMN bound_audiences TEXT NOT NULL DEFAULT ('[]')"},
                 k8s_roles_has_bound_audiences},
        /* 8 */ {{"ALTER TABLE admin ADD COLUMN totp_last_step_start BIGINT"}, admin_has_totp_last_step_start},
        // One statement, which MySQL runs whole or not at all.
        /* 9 */ {{"ALTER TABLE app_tokens ADD COLUMN role_kind VARCHAR(16), ADD COLUMN role_name VARCHAR(255), "
                  "ADD COLUMN max_ttl_start BIGINT, ADD INDEX app_tokens_role (role_kind, role_name)"},
                 app_tokens_has_role_kind},
        // The tokens stored so far count their longest life from the upgrade.
        /* 10 */ {{"UPDATE app_tokens SET max_ttl_start = UNIX_TIMESTAMP() WHERE max_ttl_start IS NULL"}},
    };

    // Tables made with another collation (older stores, or the server's default for new tables)
    // are converted, so neither letter case nor trailing spaces make two identifiers one.
    static std::expected<void, drivers::SqlError> finish(drivers::MySqlConnection& db) {
        ASSIGN_OR_RETURN(const auto collation, drivers::binary_nopad_collation(db));
        return drivers::convert_identifier_tables(db, collation, identifier_columns, foreign_keys);
    }
};

}  // namespace sentrel::database::mysql_store
