#pragma once
// What the credential store needs to know of MySQL beyond what every store on it shares: its
// rows, the statement texts of each operation family and the few rules in which it differs.

#include <string_view>

#include "database/impls/mysql/approles_statements.hpp"
#include "database/impls/mysql/k8s_roles_statements.hpp"
#include "database/impls/mysql/schema_statements.hpp"
#include "database/impls/mysql/totp_statements.hpp"
#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/approles.hpp"
#include "database/impls/sql/json_text.hpp"
#include "database/impls/sql/question_marks/admins_statements.hpp"
#include "database/impls/sql/question_marks/app_tokens_statements.hpp"
#include "database/impls/sql/question_marks/realms_statements.hpp"
#include "database/impls/sql/question_marks/userpass_statements.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/stored_json.hpp"
#include "sql/dialects/mysql.hpp"

namespace sentrel {

struct MySqlDialect : sql::dialects::MySql {
    using Row = sql_store::Sql::RowOf<Connection>;

    using AdminStatements = sql_store::question_marks::AdminStatements;
    using AppRoleStatements = mysql_store::AppRoleStatements;
    // Update counts are matched rows (found-rows), so a renewal to the same second still counts.
    using AppTokenStatements = sql_store::question_marks::AppTokenStatements;
    using K8sRoleStatements = mysql_store::K8sRoleStatements;
    using RealmStatements = sql_store::question_marks::RealmStatements;
    using TotpStatements = mysql_store::TotpStatements;
    using UserPassStatements = sql_store::question_marks::UserPassStatements;
    using Schema = mysql_store::Schema;

    // Administrator writes hold a named lock of the connection, one per database and bounded in
    // its wait, from before their transaction (whose snapshot then shows the previous writer's
    // commit) to after it. Lock names are at most 64 characters: the database's is hashed.
    static constexpr sql_store::AdminWriteLock admin_write_lock{
        .begin = begin_transaction,
        .lock_session = "SELECT GET_LOCK(CONCAT('sentrel:', SHA1(DATABASE())), 10)",
        .unlock_session = "DO RELEASE_LOCK(CONCAT('sentrel:', SHA1(DATABASE())))"};

    // JSON columns are read as their text.
    static constexpr auto read_auth_params = sql_store::auth_params_in_text<Row>;
    static sql_store::Result<DigitalCredentials> parse_digital_credentials(std::string_view text) {
        return sentrel::parse_digital_credentials(text, "Failed to deserialize digital_credentials");
    }
    static constexpr bool digital_credentials_are_documents = false;
    // The update statements take the keys of their row last.
    static constexpr bool update_keys_first = false;

    // A column of an approle_roles row that cannot be read takes its fallback.
    static constexpr auto read_approle = sql_store::approle_from_row_with_fallbacks<Row>;

    // A NULL TOTP secret or flag reads as absent, like a missing row.
    static constexpr bool totp_null_reads_as_absent = true;
    static constexpr std::string_view log_target = "sentrel::database::mysql";
};

}  // namespace sentrel
