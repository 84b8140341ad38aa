// The credential schema and its start-up: tables in creation order, the column migrations of
// older databases, and the first-start seeding while the realm table is empty.

#include <string_view>

#include "database/impls/sqlite/sqlite_access.hpp"
#include "database/impls/sqlite/sqlite_database.hpp"

namespace sentrel {
namespace {

using namespace sqlite_store;

// The CHECK refuses the empty id and, through the negated GLOB class, an id holding a character
// outside letters, digits, '_' and '-': 'main_1' passes, 'a b' does not. The certificate age
// defaults to 365 * 86400 = 31536000 seconds, and realm_certificate_age must repeat that default
// so that new and upgraded tables agree.
constexpr std::string_view create_realm_table = R"(CREATE TABLE IF NOT EXISTS realm (
    id TEXT PRIMARY KEY CHECK (id <> '' AND id NOT GLOB '*[^A-Za-z0-9_-]*'),
    auth_params TEXT NOT NULL,
    cookie_max_age_seconds INTEGER NOT NULL,
    max_stale_age_seconds INTEGER NOT NULL,
    certificate_max_age_seconds INTEGER NOT NULL DEFAULT 31536000
))";

// The key is the pair, so the same username may exist in two realms with separate passwords. The
// cascade removes a realm's credentials with it, provided foreign keys are enforced on the
// deleting connection.
constexpr std::string_view create_userpass_table = R"(CREATE TABLE IF NOT EXISTS userpass (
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
constexpr std::string_view create_admin_table = R"(CREATE TABLE IF NOT EXISTS admin (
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

// Links administrators to realms, one row per pair. Deleting either side removes the link rows and
// leaves the other side in place.
constexpr std::string_view create_admin_realms_table = R"(CREATE TABLE IF NOT EXISTS admin_realms (
    admin_id TEXT NOT NULL,
    realm_id TEXT NOT NULL,
    PRIMARY KEY (admin_id, realm_id),
    FOREIGN KEY (admin_id) REFERENCES admin(id) ON DELETE CASCADE,
    FOREIGN KEY (realm_id) REFERENCES realm(id) ON DELETE CASCADE
))";

constexpr std::string_view create_app_tokens_table = R"(CREATE TABLE IF NOT EXISTS app_tokens (
    token_hash BLOB NOT NULL PRIMARY KEY,
    entity TEXT NOT NULL,
    policies TEXT NOT NULL DEFAULT '',
    expiry INTEGER NOT NULL,
    renewable INTEGER NOT NULL DEFAULT 0,
    lease_duration_secs INTEGER NOT NULL DEFAULT 3600,
    created_at INTEGER NOT NULL
))";

// Two separate identifiers: name is what app_secret_ids refers to, while the UNIQUE on role_id
// keeps two roles from sharing one.
constexpr std::string_view create_approle_roles_table = R"(CREATE TABLE IF NOT EXISTS approle_roles (
    name TEXT NOT NULL PRIMARY KEY,
    role_id TEXT NOT NULL UNIQUE,
    secret_id_ttl_secs INTEGER NOT NULL DEFAULT 0,
    token_ttl_secs INTEGER NOT NULL DEFAULT 3600,
    bind_secret_id INTEGER NOT NULL DEFAULT 1,
    token_policies TEXT NOT NULL DEFAULT '[]'
))";

// Secret ids go with their role through the cascade. There is no ON UPDATE action, so with foreign
// keys enforced a role that still has secret ids cannot be renamed.
constexpr std::string_view create_app_secret_ids_table = R"(CREATE TABLE IF NOT EXISTS app_secret_ids (
    accessor TEXT NOT NULL PRIMARY KEY,
    secret_id_hash BLOB NOT NULL,
    role_name TEXT NOT NULL,
    expiry INTEGER NOT NULL DEFAULT 0,
    num_uses_remaining INTEGER NOT NULL DEFAULT -1,
    FOREIGN KEY (role_name) REFERENCES approle_roles(name) ON DELETE CASCADE
))";

// The list columns default to JSON arrays. The last two columns also have a ColumnMigration below,
// so a changed definition here has to be changed there too.
constexpr std::string_view create_k8s_roles_table = R"(CREATE TABLE IF NOT EXISTS k8s_roles (
    name TEXT NOT NULL PRIMARY KEY,
    jwks_url TEXT NOT NULL,
    bound_sa_names TEXT NOT NULL DEFAULT '["*"]',
    bound_sa_namespaces TEXT NOT NULL DEFAULT '["*"]',
    token_ttl_secs INTEGER NOT NULL DEFAULT 3600,
    expected_issuer TEXT,
    bound_audiences TEXT NOT NULL DEFAULT '[]'
))";

// A column added after the table's first release: its presence test and its addition.
struct ColumnMigration {
    // Must yield a single integer: 0 when the column is missing, 1 when it is there.
    std::string_view check;
    // Run after a count of 0, because SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a
    // column that exists.
    std::string_view add;
};

constexpr ColumnMigration realm_certificate_age{
    "SELECT COUNT(*) FROM pragma_table_info('realm') WHERE name='certificate_max_age_seconds'",
    "ALTER TABLE realm ADD COLUMN certificate_max_age_seconds INTEGER NOT NULL DEFAULT 31536000"};
// SQLite accepts a NOT NULL column on an existing table only with a non-NULL default; rows already
// stored then read as '[]'.
constexpr ColumnMigration userpass_roles{"SELECT COUNT(*) FROM pragma_table_info('userpass') WHERE name='roles'",
                                         "ALTER TABLE userpass ADD COLUMN roles TEXT NOT NULL DEFAULT '[]'"};
// Nullable and without a default, so credentials stored earlier read as having no extra claims.
constexpr ColumnMigration userpass_extra_claims{
    "SELECT COUNT(*) FROM pragma_table_info('userpass') WHERE name='extra_claims'",
    "ALTER TABLE userpass ADD COLUMN extra_claims TEXT"};
constexpr ColumnMigration k8s_expected_issuer{
    "SELECT COUNT(*) FROM pragma_table_info('k8s_roles') WHERE name='expected_issuer'",
    "ALTER TABLE k8s_roles ADD COLUMN expected_issuer TEXT"};
constexpr ColumnMigration k8s_bound_audiences{
    "SELECT COUNT(*) FROM pragma_table_info('k8s_roles') WHERE name='bound_audiences'",
    "ALTER TABLE k8s_roles ADD COLUMN bound_audiences TEXT NOT NULL DEFAULT '[]'"};

// CREATE TABLE IF NOT EXISTS leaves an older table as it is, so its later columns have to come
// from here. On a table just created the count is 1 and nothing runs; on an older one it is 0 and
// the ALTER follows. The table must exist first: for an absent one the count is 0 as well, and the
// ALTER fails.
Result<void> add_column_if_missing(SqliteConnection& db, const ColumnMigration& migration) {
    auto count = fetch_integer(db, migration.check);
    if (!count) return std::unexpected(std::move(count.error()));
    // The count is a 32-bit integer; zero or less means the column is missing.
    if (static_cast<std::int32_t>(*count) > 0) return {};
    return execute(db, migration.add);
}

// The steps up to the realm count: the credential tables; answers whether the store is empty.
Result<bool> create_credential_tables(SqliteConnection& db) {
    for (const auto step : {
             +[](SqliteConnection& c) { return execute(c, "PRAGMA foreign_keys = ON"); },
             +[](SqliteConnection& c) { return execute(c, create_realm_table); },
             +[](SqliteConnection& c) { return add_column_if_missing(c, realm_certificate_age); },
             +[](SqliteConnection& c) { return execute(c, create_userpass_table); },
             +[](SqliteConnection& c) { return add_column_if_missing(c, userpass_roles); },
             +[](SqliteConnection& c) { return add_column_if_missing(c, userpass_extra_claims); },
             +[](SqliteConnection& c) { return execute(c, create_admin_table); },
             +[](SqliteConnection& c) { return execute(c, create_admin_realms_table); },
         }) {
        // The first failure ends the sequence. Each step can be repeated without harm, so a start
        // that stopped halfway can be run again from the top.
        if (auto done = step(db); !done) return std::unexpected(std::move(done.error()));
    }
    auto realms = fetch_integer(db, "SELECT COUNT(*) FROM realm");
    if (!realms) return std::unexpected(std::move(realms.error()));
    // True makes init() seed the store. The realm table alone decides, so a database that has
    // administrators but no realm also counts as empty.
    return *realms == 0;
}

// Unlike the credential tables, these play no part in deciding whether to seed, so init() can
// create them last.
Result<void> create_machine_tables(SqliteConnection& db) {
    // approle_roles comes before app_secret_ids, which refers to it.
    for (const auto table : {create_app_tokens_table, create_approle_roles_table, create_app_secret_ids_table,
                             create_k8s_roles_table}) {
        if (auto done = execute(db, table); !done) return done;
    }
    // Tables older than these two columns still work without them: a failed addition is no
    // reason to refuse the start.
    (void)add_column_if_missing(db, k8s_expected_issuer);
    (void)add_column_if_missing(db, k8s_bound_audiences);
    return {};
}

}  // namespace

// Runs in three stages: credential tables on one connection, seeding if there is no realm, then
// the machine tables on a connection taken anew. An error in one stage is returned at once and the
// later stages do not run.
template <>
DbTask<void> SqliteDatabase::init() {
    // The seeding uses the store's own operations, so no connection is held across it.
    auto empty = co_await with_connection(pool_, create_credential_tables);
    if (!empty) co_return std::unexpected(std::move(empty.error()));
    // This is tested at each start, so a store whose realms have all been deleted is seeded again
    // the next time.
    if (*empty) {
        if (auto seeded = co_await initialize_db(); !seeded) co_return seeded;
    }
    co_return co_await with_connection(pool_, create_machine_tables);
}

}  // namespace sentrel
