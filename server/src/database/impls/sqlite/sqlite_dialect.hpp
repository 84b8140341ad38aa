#pragma once
// What the credential store needs to know of SQLite beyond what every store on it shares: its
// rows, the statement texts of each operation family and the few rules in which it differs.

#include <string_view>

#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/approles.hpp"
#include "database/impls/sql/k8s_roles_statements.hpp"
#include "database/impls/sql/question_marks/question_mark_dialect.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sqlite/approles_statements.hpp"
#include "database/impls/sqlite/schema_statements.hpp"
#include "database/stored_json.hpp"
#include "sql/dialects/sqlite.hpp"

namespace sentrel::database {

struct SqliteDialect : sql_store::question_marks::QuestionMarkDialect<sql::dialects::Sqlite> {
    using AppRoleStatements = sqlite_store::AppRoleStatements;
    using K8sRoleStatements = sql_store::OnConflictK8sRoleStatements;
    using Schema = sqlite_store::Schema;

    // Which, taking the one write lock, also serialises administrator writes.
    static constexpr sql_store::AdminWriteLock admin_write_lock{.begin = begin_transaction};

    static sql_store::Result<DigitalCredentials> parse_digital_credentials(std::string_view text) {
        return sentrel::database::parse_digital_credentials(text, "Failed to deserialize the digital credentials");
    }

    // Every column of an approle_roles row must read.
    static constexpr auto read_approle = sql_store::approle_from_row<Row>;

    // A TOTP secret or flag never set reads as the empty text or false.
    static constexpr bool totp_null_reads_as_absent = false;
    static constexpr std::string_view log_target = "sentrel::database::sqlite";
};

}  // namespace sentrel::database
