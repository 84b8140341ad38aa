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
#include "database/impls/sql/question_marks/question_mark_dialect.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/stored_json.hpp"
#include "sql/dialects/mysql.hpp"

namespace sentrel::database {

struct MySqlDialect : sql_store::question_marks::QuestionMarkDialect<sql::dialects::MySql> {
    using AppRoleStatements = mysql_store::AppRoleStatements;
    using K8sRoleStatements = mysql_store::K8sRoleStatements;
    using TotpStatements = mysql_store::TotpStatements;
    using Schema = mysql_store::Schema;
    // Update counts are matched rows (found-rows, asked for by the driver): an app token renewed
    // to the same second still counts as renewed.

    // Administrator writes hold a named lock of the connection, one per database and bounded in
    // its wait, from before their transaction (whose snapshot then shows the previous writer's
    // commit) to after it. Lock names are at most 64 characters: the database's is hashed.
    static constexpr sql_store::AdminWriteLock admin_write_lock{
        .begin = begin_transaction,
        .lock_session = "SELECT GET_LOCK(CONCAT('sentrel:', SHA1(DATABASE())), 10)",
        .unlock_session = "DO RELEASE_LOCK(CONCAT('sentrel:', SHA1(DATABASE())))"};

    static sql_store::Result<DigitalCredentials> parse_digital_credentials(std::string_view text) {
        return sentrel::database::parse_digital_credentials(text, "Failed to deserialize digital_credentials");
    }

    // A column of an approle_roles row that cannot be read takes its fallback.
    static constexpr auto read_approle = sql_store::approle_from_row_with_fallbacks<Row>;

    // A NULL TOTP secret or flag reads as absent, like a missing row.
    static constexpr bool totp_null_reads_as_absent = true;
    static constexpr std::string_view log_target = "sentrel::database::mysql";
};

}  // namespace sentrel::database
