#pragma once
// What the credential store needs to know of PostgreSQL beyond what every store on it shares: its
// rows, the statement texts of each operation family and the few rules in which it differs.

#include <cstddef>
#include <string_view>

#include "database/impls/postgres/admins_statements.hpp"
#include "database/impls/postgres/json_documents.hpp"
#include "database/impls/postgres/realms_statements.hpp"
#include "database/impls/postgres/schema_statements.hpp"
#include "database/impls/postgres/totp_statements.hpp"
#include "database/impls/postgres/userpass_statements.hpp"
#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/app_tokens_statements.hpp"
#include "database/impls/sql/approles.hpp"
#include "database/impls/sql/approles_statements.hpp"
#include "database/impls/sql/k8s_roles_statements.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "sql/dialects/postgres.hpp"

namespace sentrel::database {

struct PostgresDialect : sql::dialects::Postgres {
    using Row = sql_store::Sql::RowOf<Connection>;

    using AdminStatements = postgres_store::AdminStatements;
    using AppRoleStatements = sql_store::OnConflictAppRoleStatements;
    using AppTokenStatements = sql_store::AppTokenStatements;
    using K8sRoleStatements = sql_store::OnConflictK8sRoleStatements;
    using RealmStatements = postgres_store::RealmStatements;
    using TotpStatements = postgres_store::TotpStatements;
    using UserPassStatements = postgres_store::UserPassStatements;
    using Schema = postgres_store::Schema;

    // Administrator writes hold an advisory lock of the transaction, released by its end; each
    // of their statements then sees what the previous writer committed.
    static constexpr sql_store::AdminWriteLock admin_write_lock{
        .begin = begin_transaction, .lock_in_transaction = "SELECT 1 FROM pg_advisory_xact_lock(8315175179224198145)"};

    // JSON columns are JSONB documents, compared as documents.
    static constexpr auto read_auth_params = postgres_store::auth_params_in_document;
    static constexpr auto parse_digital_credentials = postgres_store::digital_credentials_from_document;
    static constexpr bool digital_credentials_are_documents = true;
    // Its updates of a realm, a credential or an administrator number the keys of their row first.
    static constexpr bool update_keys_first = true;
    // Realm reads run alone, on the loop's pipeline.
    static constexpr std::size_t reads_batched_up_to = 0;

    // A column of an approle_roles row that cannot be read takes its fallback.
    static constexpr auto read_approle = sql_store::approle_from_row_with_fallbacks<Row>;

    // A NULL TOTP secret or flag reads as absent, like a missing row.
    static constexpr bool totp_null_reads_as_absent = true;
    static constexpr std::string_view log_target = "sentrel::database::postgres";
};

}  // namespace sentrel::database
