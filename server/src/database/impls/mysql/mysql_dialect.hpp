#pragma once
// How the shared SQL store logic runs on MySQL: its pool and rows, the access layer's ways of
// running a statement, and the statement texts of each operation family.

#include <string>
#include <string_view>
#include <utility>

#include "database/impls/sql/json_text.hpp"
#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/app_tokens_statements.hpp"
#include "database/impls/mysql/approle_rows.hpp"
#include "database/impls/mysql/approles_statements.hpp"
#include "database/impls/mysql/k8s_roles_statements.hpp"
#include "database/impls/mysql/realms_statements.hpp"
#include "database/impls/mysql/totp_statements.hpp"
#include "database/impls/mysql/userpass_statements.hpp"

namespace sentrel {

struct MySqlDialect {
    using Pool = MySqlPool;
    using Connection = MySqlConnection;
    using Row = mysql_store::MySqlRow;

    using AppRoleStatements = mysql_store::AppRoleStatements;
    using AppTokenStatements = mysql_store::AppTokenStatements;
    using K8sRoleStatements = mysql_store::K8sRoleStatements;
    using RealmStatements = mysql_store::RealmStatements;
    using TotpStatements = mysql_store::TotpStatements;
    using UserPassStatements = mysql_store::UserPassStatements;

    // JSON columns are plain text.
    using JsonValue = std::string;
    static constexpr auto read_auth_params = sql_store::auth_params_in_text<Row>;
    // The update statements take the keys of their row last.
    static constexpr bool update_keys_first = false;

    // How an approle_roles row is read.
    static constexpr auto read_approle = mysql_store::approle_from_row;

    // A NULL TOTP secret or flag reads as absent, like a missing row.
    static constexpr bool totp_null_reads_as_absent = true;
    static constexpr std::string_view log_target = "sentrel::database::mysql";

    template <class F>
    static auto with_connection(const Pool& pool, F work) {
        return mysql_store::with_connection(pool, std::move(work));
    }
    template <class... Args>
    static auto execute(Connection& db, std::string_view sql, const Args&... args) {
        return mysql_store::execute(db, sql, args...);
    }
    template <class... Args>
    static auto insert_unique(Connection& db, std::string conflict_text, std::string_view sql, const Args&... args) {
        return mysql_store::insert_unique(db, std::move(conflict_text), sql, args...);
    }
    template <class... Args>
    static auto execute_counting(Connection& db, std::string_view sql, const Args&... args) {
        return mysql_store::execute_counting(db, sql, args...);
    }
    template <class Convert, class... Args>
    static auto fetch_optional(Connection& db, std::string_view sql, Convert convert, const Args&... args) {
        return mysql_store::fetch_optional(db, sql, std::move(convert), args...);
    }
    template <class Convert, class... Args>
    static auto fetch_all(Connection& db, std::string_view sql, Convert convert, const Args&... args) {
        return mysql_store::fetch_all(db, sql, std::move(convert), args...);
    }
    template <class... Args>
    static auto fetch_integer(Connection& db, std::string_view sql, const Args&... args) {
        return mysql_store::fetch_integer(db, sql, args...);
    }
    static auto names_from(Connection& db, std::string_view sql) { return mysql_store::names_from(db, sql); }
};

}  // namespace sentrel
