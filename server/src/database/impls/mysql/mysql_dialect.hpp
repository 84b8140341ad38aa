#pragma once
// What the credential store needs to know of MySQL beyond what every store on it shares: its
// rows, the statement texts of each operation family and the few rules in which it differs.

#include <cstddef>
#include <string_view>

#include "database/impls/mysql/approles_statements.hpp"
#include "database/impls/mysql/k8s_roles_statements.hpp"
#include "database/impls/mysql/schema_statements.hpp"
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
    using Schema = mysql_store::Schema;
    // Update counts are matched rows (found-rows, asked for by the driver): an app token renewed
    // to the same second still counts as renewed.

    // Administrator writes lock a row of the database's own lock table, which only accounts with
    // rights on the database can touch (a named lock of the server could be taken by any of its
    // accounts). The schema lock makes the table and its rows at start. The locking read is the
    // transaction's first statement, so the snapshot of the later ones is taken after it and
    // shows the previous writer's commit; its wait is bounded.
    static constexpr sql_store::AdminWriteLock admin_write_lock{
        .begin = begin_transaction,
        .prepare = "SET SESSION innodb_lock_wait_timeout = 10",
        .restore = "SET SESSION innodb_lock_wait_timeout = DEFAULT",
        .lock_in_transaction = "SELECT COUNT(*) FROM sentrel_locks WHERE name = 'admin_writes' FOR UPDATE",
        .add_lock_row = sql::dialects::MySql::add_admin_writes_lock_row,
        .lock_wait_timeout_code = sql::dialects::MySql::lock_wait_timeout_code};

    static sql_store::Result<DigitalCredentials> parse_digital_credentials(std::string_view text) {
        return sentrel::database::parse_digital_credentials(text, "Failed to deserialize digital_credentials");
    }

    // A column of an approle_roles row that cannot be read takes its fallback.
    static constexpr auto read_approle = sql_store::approle_from_row_with_fallbacks<Row>;

    // A NULL TOTP secret or flag reads as absent, like a missing row.
    static constexpr bool totp_null_reads_as_absent = true;
    static constexpr std::string_view log_target = "sentrel::database::mysql";
    // The realm reads of one event loop go out together (LoopBatches), this many at most.
    static constexpr std::size_t reads_batched_up_to = 64;
};

}  // namespace sentrel::database
