// The credential schema and its start-up: tables in creation order with identifiers compared
// byte for byte, the collation and column migrations of older databases, and the first-start seeding while the realm table is empty. The tables live
// in the connection's current database.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sql/mysql_collation.hpp"

namespace sentrel {
namespace {

using namespace mysql_store;

// The certificate default is 365 days: 365 * 86400 = 31536000 seconds. Keep it equal to the one in
// add_certificate_age, so new and migrated tables agree.
constexpr std::string_view create_realm_table = R"(
    CREATE TABLE IF NOT EXISTS realm (
        id VARCHAR(255) PRIMARY KEY NOT NULL,
        auth_params JSON NOT NULL,
        cookie_max_age_seconds BIGINT UNSIGNED NOT NULL,
        max_stale_age_seconds BIGINT UNSIGNED NOT NULL,
        certificate_max_age_seconds BIGINT UNSIGNED NOT NULL DEFAULT 31536000,
        CHECK (id REGEXP '^[a-zA-Z0-9_-]+$')
    )
)";

// The key is the pair, so the same username can exist in two realms. Deleting a realm deletes its
// credentials.
constexpr std::string_view create_userpass_table = R"(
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
constexpr std::string_view create_admin_table = R"(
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

// Links administrators to realms, many to many. Deleting either side removes the link but leaves
// the other side in place.
constexpr std::string_view create_admin_realms_table = R"(
    CREATE TABLE IF NOT EXISTS admin_realms (
        admin_id VARCHAR(255) NOT NULL,
        realm_id VARCHAR(255) NOT NULL,
        PRIMARY KEY (admin_id, realm_id),
        FOREIGN KEY (admin_id) REFERENCES admin(id) ON DELETE CASCADE,
        FOREIGN KEY (realm_id) REFERENCES realm(id) ON DELETE CASCADE
    )
)";

// MySQL can index a BLOB only by a prefix, here 64 bytes. Hashes up to that length are compared
// whole; longer ones would clash if their first 64 bytes were equal.
constexpr std::string_view create_app_tokens_table = R"(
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

// Both name and role_id are unique, so an insert can fail on either of them. The name is what
// app_secret_ids refers to.
constexpr std::string_view create_approle_roles_table = R"(
    CREATE TABLE IF NOT EXISTS approle_roles (
        name                VARCHAR(255) NOT NULL PRIMARY KEY,
        role_id             VARCHAR(255) NOT NULL UNIQUE,
        secret_id_ttl_secs  BIGINT       NOT NULL DEFAULT 0,
        token_ttl_secs      BIGINT       NOT NULL DEFAULT 3600,
        bind_secret_id      TINYINT(1)   NOT NULL DEFAULT 1,
        token_policies      TEXT         NOT NULL
    )
)";

// Needs approle_roles to exist first. Deleting a role deletes its secret ids through the cascade.
constexpr std::string_view create_app_secret_ids_table = R"(
    CREATE TABLE IF NOT EXISTS app_secret_ids (
        accessor            VARCHAR(36)  NOT NULL PRIMARY KEY,
        secret_id_hash      BLOB         NOT NULL,
        role_name           VARCHAR(255) NOT NULL,
        expiry              BIGINT       NOT NULL DEFAULT 0,
        num_uses_remaining  BIGINT       NOT NULL DEFAULT -1,
        FOREIGN KEY (role_name) REFERENCES approle_roles(name) ON DELETE CASCADE
    )
)";

// MySQL takes a default for a TEXT column only as an expression, hence the parentheses around
// '[]'.
constexpr std::string_view create_k8s_roles_table = R"(
    CREATE TABLE IF NOT EXISTS k8s_roles (
        name                    VARCHAR(255) NOT NULL PRIMARY KEY,
        jwks_url                TEXT         NOT NULL,
        bound_sa_names          TEXT         NOT NULL,
        bound_sa_namespaces     TEXT         NOT NULL,
        token_ttl_secs          BIGINT       NOT NULL DEFAULT 3600,
        expected_issuer         TEXT,
        bound_audiences         TEXT         NOT NULL DEFAULT ('[]')
    )
)";// Columns compared with names from requests: realm ids, user names, administrator ids and
// identities, role names and role ids.
constexpr std::array<IdentifierColumn, 14> identifier_columns{{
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
}};

// Each pair is the referring column, then the referenced one, and mirrors a FOREIGN KEY clause
// above. MySQL wants both string columns of a key in the same collation, so both ends are also
// listed in identifier_columns. A new foreign key on an identifier belongs in both lists.
constexpr std::array<ForeignKey, 4> foreign_keys{{
    {{"userpass", "realm"}, {"realm", "id"}},
    {{"admin_realms", "admin_id"}, {"admin", "id"}},
    {{"admin_realms", "realm_id"}, {"realm", "id"}},
    {{"app_secret_ids", "role_name"}, {"approle_roles", "name"}},
}};

// A column added to tables made before it existed; `statements` run in order when it is missing.
struct ColumnMigration {
    std::string_view table;
    std::string_view column;
    // A view only: the arrays it points to must outlive the migration, as the constants below do.
    std::span<const std::string_view> statements;
};

// The default fills the rows already there, so no UPDATE is needed.
constexpr std::array<std::string_view, 1> add_certificate_age{
    "ALTER TABLE realm ADD COLUMN certificate_max_age_seconds BIGINT UNSIGNED NOT NULL DEFAULT 31536000"};
// Existing credentials get an empty role list before the column becomes NOT NULL.
constexpr std::array<std::string_view, 3> add_roles{"ALTER TABLE userpass ADD COLUMN roles TEXT",
                                                    "UPDATE userpass SET roles = '[]' WHERE roles IS NULL",
                                                    "ALTER TABLE userpass MODIFY COLUMN roles TEXT NOT NULL"};
// Nullable as in create_userpass_table, so existing credentials simply read NULL.
constexpr std::array<std::string_view, 1> add_extra_claims{"ALTER TABLE userpass ADD COLUMN extra_claims TEXT"};
constexpr std::array<std::string_view, 1> add_expected_issuer{"ALTER TABLE k8s_roles ADD COLUMN expected_issuer TEXT"};
// Existing roles get '[]', the same value k8s_role_from_row falls back to.
constexpr std::array<std::string_view, 1> add_bound_audiences{
    "ALTER TABLE k8s_roles ADD COLUMN bound_audiences TEXT NOT NULL DEFAULT ('[]')"};

// Looks the column up in the catalogue and runs the statements only when the count is 0.
// DATABASE() limits the search to the current schema, so a table of the same name elsewhere on the
// server does not count.
Result<void> add_column_if_missing(MySqlConnection& db, const ColumnMigration& migration) {
    ASSIGN_OR_RETURN(const std::int64_t present,
                     fetch_integer(db,
                                   "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                                   "AND table_name = ? AND column_name = ?",
                                   migration.table, migration.column));
    // This is the usual path: a table just made by create_tables already has the column, as do
    // tables migrated at an earlier start.
    if (present > 0) return {};
    for (const auto statement : migration.statements) RETURN_IF_ERROR(execute(db, statement));
    return {};
}

// Creates each table that is missing with the identifier collation, then adds missing columns.
Result<void> create_tables(MySqlConnection& db, std::string_view collation, std::span<const std::string_view> tables,
                           std::span<const ColumnMigration> migrations) {
    // The tables are made in the order given, so a table must come after those its foreign keys
    // name.
    for (const auto table : tables) RETURN_IF_ERROR(execute(db, with_table_collation(table, collation)));
    // Runs after the creation because CREATE TABLE IF NOT EXISTS leaves an existing table as it
    // is, without the newer columns.
    for (const auto& migration : migrations) RETURN_IF_ERROR(add_column_if_missing(db, migration));
    return {};
}

// The steps up to the realm count: tables of an older collation converted, the credential
// tables; answers whether the store is empty.
Result<bool> create_credential_tables(MySqlConnection& db) {
    ASSIGN_OR_RETURN(const auto collation, binary_nopad_collation(db), query_error);
    // Must come before the tables are created: a new admin_realms, for example, gets this
    // collation, and its foreign key needs an older realm.id to have it too. The list also names
    // the machine tables, which on a first start do not exist yet.
    RETURN_IF_ERROR(convert_identifier_tables(db, collation, identifier_columns, foreign_keys), query_error);
    // The realm table comes first because userpass refers to it, and admin_realms last because it
    // refers to both realm and admin.
    constexpr std::array<std::string_view, 4> tables{create_realm_table, create_userpass_table, create_admin_table,
                                                     create_admin_realms_table};
    const std::array<ColumnMigration, 3> migrations{{{"realm", "certificate_max_age_seconds", add_certificate_age},
                                                     {"userpass", "roles", add_roles},
                                                     {"userpass", "extra_claims", add_extra_claims}}};
    RETURN_IF_ERROR(create_tables(db, collation, tables, migrations));
    // Counted only now, when the table is sure to exist. A new store gives 0 and answers true; one
    // with 3 realms answers false and is not seeded.
    ASSIGN_OR_RETURN(const std::int64_t realms, fetch_integer(db, "SELECT COUNT(*) FROM realm"));
    return realms == 0;
}

// Tables for app tokens, AppRole roles with their secret ids, and Kubernetes roles. None has a
// foreign key to the credential tables, so they can be made after the seeding.
Result<void> create_machine_tables(MySqlConnection& db) {
    constexpr std::array<std::string_view, 4> tables{create_app_tokens_table, create_approle_roles_table,
                                                     create_app_secret_ids_table, create_k8s_roles_table};
    // Both apply only to k8s_roles tables made before these columns were part of the CREATE text.
    const std::array<ColumnMigration, 2> migrations{{{"k8s_roles", "expected_issuer", add_expected_issuer},
                                                     {"k8s_roles", "bound_audiences", add_bound_audiences}}};
    // Asked for again because create_credential_tables hands back only whether the store is empty.
    ASSIGN_OR_RETURN(const auto collation, binary_nopad_collation(db), query_error);
    return create_tables(db, collation, tables, migrations);
}



}  // namespace

// Runs three stages in order: credential tables, seeding if there is no realm, machine tables. The
// first error ends the start-up. Later starts repeat the stages, but find the tables and columns
// present and skip the seeding once a realm exists.
template <>
DbTask<void> MySqlDatabase::init() {
    // The seeding uses the store's own operations, so no connection is held across it.
    auto empty = co_await with_connection(pool_, create_credential_tables);
    if (!empty) co_return std::unexpected(std::move(empty.error()));
    if (*empty) {
        // A failed seeding returns before the machine tables are made. The next start tries it
        // again as long as the realm table is still empty.
        if (auto seeded = co_await initialize_db(); !seeded) co_return seeded;
    }
    co_return co_await with_connection(pool_, create_machine_tables);
}

}  // namespace sentrel
