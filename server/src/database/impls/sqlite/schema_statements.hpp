/*
 * Defines the SQL that builds the credential store on SQLite and the ordered steps that bring a
 * database up to date. The first two steps create the tables, the next seven add columns, and the
 * last fills one of those columns in existing rows. The creation texts already contain the columns
 * of steps 3 to 7, so on a new database the presence queries of those steps count 1. The columns
 * of steps 8 and 9 are absent from the creation texts and come from their steps alone.
 * SqliteDialect hands the list to the shared store under the name Schema.
 */
#pragma once
// The credential schema on SQLite: the tables in creation order, the column additions of older
// databases and the numbered steps that run them.

#include <string_view>

#include "database/impls/sql/schema_step_texts.hpp"
#include "sql/schema_table.hpp"

namespace sentrel::database::sqlite_store {

// GLOB stops at a NUL byte; the text's length, which stops there too, then differs from its byte
// count.
inline constexpr std::string_view create_realm_table = R"(CREATE TABLE IF NOT EXISTS realm (
    id TEXT PRIMARY KEY CHECK (id <> '' AND id NOT GLOB '*[^A-Za-z0-9_-]*'
        AND length(id) = length(CAST(id AS BLOB))),
    auth_params TEXT NOT NULL,
    cookie_max_age_seconds INTEGER NOT NULL,
    max_stale_age_seconds INTEGER NOT NULL,
    certificate_max_age_seconds INTEGER NOT NULL DEFAULT 31536000
))";

// Username is unique within a realm, not across realms. The roles default is an empty JSON array,
// while a NULL in extra_claims stands for no claims at all.
inline constexpr std::string_view create_userpass_table = R"(CREATE TABLE IF NOT EXISTS userpass (
    realm TEXT NOT NULL,
    username TEXT NOT NULL,
    password BLOB NOT NULL,
    change_password INTEGER NOT NULL DEFAULT 0,
    roles TEXT NOT NULL DEFAULT '[]',
    extra_claims TEXT,
    PRIMARY KEY (realm, username),
    FOREIGN KEY (realm) REFERENCES realm(id) ON DELETE CASCADE
))";

// The comment line needs the line feeds kept: folded into one line it would hide the rest.
inline constexpr std::string_view create_admin_table = R"(CREATE TABLE IF NOT EXISTS admin (
    id TEXT PRIMARY KEY,
    userpass TEXT,
    jwt TEXT,
    fido2 TEXT,
    digital_credentials TEXT,
    certificate TEXT,
    -- TOTP/2FA fields
    totp_enabled INTEGER DEFAULT 0,
    totp_secret TEXT,
    totp_auth_url TEXT
))";

// The composite key refuses a second link between the same administrator and realm, and either
// parent's deletion clears its links.
inline constexpr std::string_view create_admin_realms_table = R"(CREATE TABLE IF NOT EXISTS admin_realms (
    admin_id TEXT NOT NULL,
    realm_id TEXT NOT NULL,
    PRIMARY KEY (admin_id, realm_id),
    FOREIGN KEY (admin_id) REFERENCES admin(id) ON DELETE CASCADE,
    FOREIGN KEY (realm_id) REFERENCES realm(id) ON DELETE CASCADE
))";

// The row is found by the token's hash, which is the primary key. The expiry and creation time
// have no default, so an insert has to supply both. The role and longest-life columns are missing
// here on purpose: step 9 adds them without IF NOT EXISTS, and a column listed in both places
// would depend on that step's presence query.
inline constexpr std::string_view create_app_tokens_table = R"(CREATE TABLE IF NOT EXISTS app_tokens (
    token_hash BLOB NOT NULL PRIMARY KEY,
    entity TEXT NOT NULL,
    policies TEXT NOT NULL DEFAULT '',
    expiry INTEGER NOT NULL,
    renewable INTEGER NOT NULL DEFAULT 0,
    lease_duration_secs INTEGER NOT NULL DEFAULT 3600,
    created_at INTEGER NOT NULL
))";

// role_id is unique in its own right, besides the primary key on name, so a lookup by either finds
// at most one role.
inline constexpr std::string_view create_approle_roles_table = R"(CREATE TABLE IF NOT EXISTS approle_roles (
    name TEXT NOT NULL PRIMARY KEY,
    role_id TEXT NOT NULL UNIQUE,
    secret_id_ttl_secs INTEGER NOT NULL DEFAULT 0,
    token_ttl_secs INTEGER NOT NULL DEFAULT 3600,
    bind_secret_id INTEGER NOT NULL DEFAULT 1,
    token_policies TEXT NOT NULL DEFAULT '[]'
))";

// The reference is to the role's name, not its role_id; deleting the role deletes these rows while
// foreign keys are enforced.
inline constexpr std::string_view create_app_secret_ids_table = R"(CREATE TABLE IF NOT EXISTS app_secret_ids (
    accessor TEXT NOT NULL PRIMARY KEY,
    secret_id_hash BLOB NOT NULL,
    role_name TEXT NOT NULL,
    expiry INTEGER NOT NULL DEFAULT 0,
    num_uses_remaining INTEGER NOT NULL DEFAULT -1,
    FOREIGN KEY (role_name) REFERENCES approle_roles(name) ON DELETE CASCADE
))";

// expected_issuer may be NULL, whereas bound_audiences falls back to an empty JSON array, so
// readers meet two different forms of "not set".
inline constexpr std::string_view create_k8s_roles_table = R"(CREATE TABLE IF NOT EXISTS k8s_roles (
    name TEXT NOT NULL PRIMARY KEY,
    jwks_url TEXT NOT NULL,
    bound_sa_names TEXT NOT NULL DEFAULT '["*"]',
    bound_sa_namespaces TEXT NOT NULL DEFAULT '["*"]',
    token_ttl_secs INTEGER NOT NULL DEFAULT 3600,
    expected_issuer TEXT,
    bound_audiences TEXT NOT NULL DEFAULT '[]'
))";

// The numbered steps (sql/schema_version.hpp): append new ones at the end, never change one
// that a release has run.
struct Schema {
    // Each entry holds the statements of one step and, for the column additions, a query that
    // counts the column: 0 means it is still to be added. Position gives the number, so inserting
    // or reordering entries would renumber those behind. Step 9 tests role_kind on behalf of three
    // columns and an index, so its four statements count as one unit. Step 10 needs the
    // max_ttl_start column of step 9; strftime yields the Unix seconds as text, hence the CAST,
    // and the IS NULL condition leaves rows that already have a start untouched.
    static constexpr sql::SchemaStep steps[] = {
        /* 1 */ {{create_realm_table, create_userpass_table, create_admin_table, create_admin_realms_table}},
        /* 2 */ {{create_app_tokens_table, create_approle_roles_table, create_app_secret_ids_table,
                  create_k8s_roles_table}},
        /* 3 */ {{"ALTER TABLE realm ADD COLUMN certificate_max_age_seconds INTEGER NOT NULL DEFAULT 31536000"},
                 "SELECT COUNT(*) FROM pragma_table_info('realm') WHERE name='certificate_max_age_seconds'"},
        /* 4 */ {{"ALTER TABLE userpass ADD COLUMN roles TEXT NOT NULL DEFAULT '[]'"},
                 "SELECT COUNT(*) FROM pragma_table_info('userpass') WHERE name='roles'"},
        /* 5 */ {{sql_store::schema_step_texts::add_userpass_extra_claims},
                 "SELECT COUNT(*) FROM pragma_table_info('userpass') WHERE name='extra_claims'"},
        /* 6 */ {{sql_store::schema_step_texts::add_k8s_roles_expected_issuer},
                 "SELECT COUNT(*) FROM pragma_table_info('k8s_roles') WHERE name='expected_issuer'"},
        /* 7 */ {{"ALTER TABLE k8s_roles ADD COLUMN bound_audiences TEXT NOT NULL DEFAULT '[]'"},
                 "SELECT COUNT(*) FROM pragma_table_info('k8s_roles') WHERE name='bound_audiences'"},
        /* 8 */ {{"ALTER TABLE admin ADD COLUMN totp_last_step_start INTEGER"},
                 "SELECT COUNT(*) FROM pragma_table_info('admin') WHERE name='totp_last_step_start'"},
        /* 9 */ {{"ALTER TABLE app_tokens ADD COLUMN role_kind TEXT", "ALTER TABLE app_tokens ADD COLUMN role_name TEXT",
                  "ALTER TABLE app_tokens ADD COLUMN max_ttl_start INTEGER",
                  sql_store::schema_step_texts::create_app_tokens_role_index},
                 "SELECT COUNT(*) FROM pragma_table_info('app_tokens') WHERE name='role_kind'"},
        // The tokens stored so far count their longest life from the upgrade.
        /* 10 */ {{"UPDATE app_tokens SET max_ttl_start = CAST(strftime('%s', 'now') AS INTEGER) "
                   "WHERE max_ttl_start IS NULL"}},
    };
};

}  // namespace sentrel::database::sqlite_store
