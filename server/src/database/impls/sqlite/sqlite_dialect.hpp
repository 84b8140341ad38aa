#pragma once
// What the credential store needs to know of SQLite beyond what every store on it shares: its
// rows, the statement texts of each operation family and the few rules in which it differs.

#include <string_view>

#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/approles.hpp"
#include "database/impls/sql/json_text.hpp"
#include "database/impls/sql/question_marks/admins_statements.hpp"
#include "database/impls/sql/question_marks/app_tokens_statements.hpp"
#include "database/impls/sql/question_marks/realms_statements.hpp"
#include "database/impls/sql/question_marks/userpass_statements.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sqlite/approles_statements.hpp"
#include "database/impls/sqlite/k8s_roles_statements.hpp"
#include "database/impls/sqlite/schema_statements.hpp"
#include "database/impls/sqlite/totp_statements.hpp"
#include "database/stored_json.hpp"
#include "sql/dialects/sqlite.hpp"

namespace sentrel {

struct SqliteDialect : sql::dialects::Sqlite {
    using Row = sql_store::Sql::RowOf<Connection>;

    using AdminStatements = sql_store::question_marks::AdminStatements;
    using AppRoleStatements = sqlite_store::AppRoleStatements;
    using AppTokenStatements = sql_store::question_marks::AppTokenStatements;
    using K8sRoleStatements = sqlite_store::K8sRoleStatements;
    using RealmStatements = sql_store::question_marks::RealmStatements;
    using TotpStatements = sqlite_store::TotpStatements;
    using UserPassStatements = sql_store::question_marks::UserPassStatements;
    using Schema = sqlite_store::Schema;

    // Which, taking the one write lock, also serialises administrator writes.
    static constexpr sql_store::AdminWriteLock admin_write_lock{.begin = begin_transaction};

    // JSON columns are plain text.
    static constexpr auto read_auth_params = sql_store::auth_params_in_text<Row>;
    static sql_store::Result<DigitalCredentials> parse_digital_credentials(std::string_view text) {
        return sentrel::parse_digital_credentials(text, "Failed to deserialize the digital credentials");
    }
    static constexpr bool digital_credentials_are_documents = false;
    // The update statements take the keys of their row last.
    static constexpr bool update_keys_first = false;

    // Every column of an approle_roles row must read.
    static constexpr auto read_approle = sql_store::approle_from_row<Row>;

    // A TOTP secret or flag never set reads as the empty text or false.
    static constexpr bool totp_null_reads_as_absent = false;
    static constexpr std::string_view log_target = "sentrel::database::sqlite";
};

}  // namespace sentrel
