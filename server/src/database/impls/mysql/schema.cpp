// The credential schema and its start-up: tables in creation order, the column migrations of
// older databases, and the first-start seeding while the realm table is empty. The tables live
// in the connection's current database.

#include <array>
#include <string_view>

#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"

namespace sentrel {
namespace {

using namespace mysql_store;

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

constexpr std::string_view create_admin_realms_table = R"(
    CREATE TABLE IF NOT EXISTS admin_realms (
        admin_id VARCHAR(255) NOT NULL,
        realm_id VARCHAR(255) NOT NULL,
        PRIMARY KEY (admin_id, realm_id),
        FOREIGN KEY (admin_id) REFERENCES admin(id) ON DELETE CASCADE,
        FOREIGN KEY (realm_id) REFERENCES realm(id) ON DELETE CASCADE
    )
)";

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

constexpr std::string_view create_k8s_roles_table = R"(
    CREATE TABLE IF NOT EXISTS k8s_roles (
        name                    VARCHAR(255) NOT NULL PRIMARY KEY,
        jwks_url                TEXT         NOT NULL,
        bound_sa_names          TEXT         NOT NULL,
        bound_sa_namespaces     TEXT         NOT NULL,
        token_ttl_secs          BIGINT       NOT NULL DEFAULT 3600,
        expected_issuer         TEXT,
        bound_audiences         TEXT         NOT NULL DEFAULT '[]'
    )
)";

// Whether the current database's `table` has `column`, by a count over information_schema.
Result<bool> has_column(MySqlConnection& db, std::string_view check) {
    auto count = fetch_integer(db, check);
    if (!count) return std::unexpected(std::move(count.error()));
    return *count > 0;
}

constexpr std::string_view realm_has_certificate_age =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='realm' AND "
    "column_name='certificate_max_age_seconds'";
constexpr std::string_view userpass_has_roles =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='userpass' AND "
    "column_name='roles'";
constexpr std::string_view userpass_has_extra_claims =
    "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() AND table_name='userpass' AND "
    "column_name='extra_claims'";

// Runs `statements` in order when the column that `check` looks for is missing.
template <std::size_t N>
Result<void> add_column_if_missing(MySqlConnection& db, std::string_view check,
                                   const std::array<std::string_view, N>& statements) {
    auto present = has_column(db, check);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return {};
    for (const auto statement : statements) {
        if (auto done = execute(db, statement); !done) return done;
    }
    return {};
}

constexpr std::array<std::string_view, 1> add_certificate_age{
    "ALTER TABLE realm ADD COLUMN certificate_max_age_seconds BIGINT UNSIGNED NOT NULL DEFAULT 31536000"};
// Existing credentials get an empty role list before the column becomes NOT NULL.
constexpr std::array<std::string_view, 3> add_roles{"ALTER TABLE userpass ADD COLUMN roles TEXT",
                                                    "UPDATE userpass SET roles = '[]' WHERE roles IS NULL",
                                                    "ALTER TABLE userpass MODIFY COLUMN roles TEXT NOT NULL"};
constexpr std::array<std::string_view, 1> add_extra_claims{"ALTER TABLE userpass ADD COLUMN extra_claims TEXT"};

// The steps up to the realm count: the credential tables; answers whether the store is empty.
Result<bool> create_credential_tables(MySqlConnection& db) {
    if (auto done = execute(db, create_realm_table); !done) return std::unexpected(done.error());
    if (auto done = add_column_if_missing(db, realm_has_certificate_age, add_certificate_age); !done) {
        return std::unexpected(done.error());
    }
    if (auto done = execute(db, create_userpass_table); !done) return std::unexpected(done.error());
    if (auto done = add_column_if_missing(db, userpass_has_roles, add_roles); !done) {
        return std::unexpected(done.error());
    }
    if (auto done = add_column_if_missing(db, userpass_has_extra_claims, add_extra_claims); !done) {
        return std::unexpected(done.error());
    }
    for (const auto table : {create_admin_table, create_admin_realms_table}) {
        if (auto done = execute(db, table); !done) return std::unexpected(done.error());
    }
    auto realms = fetch_integer(db, "SELECT COUNT(*) FROM realm");
    if (!realms) return std::unexpected(std::move(realms.error()));
    return *realms == 0;
}

Result<void> create_machine_tables(MySqlConnection& db) {
    for (const auto table : {create_app_tokens_table, create_approle_roles_table, create_app_secret_ids_table,
                             create_k8s_roles_table}) {
        if (auto done = execute(db, table); !done) return done;
    }
    // Tables older than these two columns still work without them: a server that refuses the
    // statement is no reason to refuse the start.
    (void)execute(db, "ALTER TABLE k8s_roles ADD COLUMN IF NOT EXISTS expected_issuer TEXT");
    (void)execute(db, "ALTER TABLE k8s_roles ADD COLUMN IF NOT EXISTS bound_audiences TEXT NOT NULL DEFAULT '[]'");
    return {};
}

}  // namespace

template <>
DbTask<void> MySqlDatabase::init() {
    // The seeding uses the store's own operations, so no connection is held across it.
    auto empty = co_await with_connection(pool_, create_credential_tables);
    if (!empty) co_return std::unexpected(std::move(empty.error()));
    if (*empty) {
        if (auto seeded = co_await initialize_db(); !seeded) co_return seeded;
    }
    co_return co_await with_connection(pool_, create_machine_tables);
}

}  // namespace sentrel
