#pragma once
// How the shared SQL store logic runs on SQLite: its pool and rows, the access layer's ways of
// running a statement, and the statement texts of each operation family.

#include <string>
#include <string_view>
#include <utility>

#include "database/impls/sql/json_text.hpp"
#include "database/impls/sqlite/sqlite_access.hpp"
#include "database/impls/sqlite/app_tokens_statements.hpp"
#include "database/impls/sqlite/approle_rows.hpp"
#include "database/impls/sqlite/approles_statements.hpp"
#include "database/impls/sqlite/k8s_roles_statements.hpp"
#include "database/impls/sqlite/realms_statements.hpp"
#include "database/impls/sqlite/totp_statements.hpp"
#include "database/impls/sqlite/userpass_statements.hpp"

namespace sentrel {

struct SqliteDialect {
    using Pool = SqlitePool;
    using Connection = SqliteConnection;
    using Row = sqlite_store::SqliteRow;

    using AppRoleStatements = sqlite_store::AppRoleStatements;
    using AppTokenStatements = sqlite_store::AppTokenStatements;
    using K8sRoleStatements = sqlite_store::K8sRoleStatements;
    using RealmStatements = sqlite_store::RealmStatements;
    using TotpStatements = sqlite_store::TotpStatements;
    using UserPassStatements = sqlite_store::UserPassStatements;

    // JSON columns are plain text.
    using JsonValue = std::string;
    static constexpr auto read_auth_params = sql_store::auth_params_in_text<Row>;
    // The update statements take the keys of their row last.
    static constexpr bool update_keys_first = false;

    // How an approle_roles row is read.
    static constexpr auto read_approle = sqlite_store::approle_from_row;

    // A TOTP secret or flag never set reads as the empty text or false.
    static constexpr bool totp_null_reads_as_absent = false;
    static constexpr std::string_view log_target = "sentrel::database::sqlite";

    template <class F>
    static auto with_connection(const Pool& pool, F work) {
        return sqlite_store::with_connection(pool, std::move(work));
    }
    template <class... Args>
    static auto execute(Connection& db, std::string_view sql, const Args&... args) {
        return sqlite_store::execute(db, sql, args...);
    }
    template <class... Args>
    static auto insert_unique(Connection& db, std::string conflict_text, std::string_view sql, const Args&... args) {
        return sqlite_store::insert_unique(db, std::move(conflict_text), sql, args...);
    }
    template <class... Args>
    static auto execute_counting(Connection& db, std::string_view sql, const Args&... args) {
        return sqlite_store::execute_counting(db, sql, args...);
    }
    template <class Convert, class... Args>
    static auto fetch_optional(Connection& db, std::string_view sql, Convert convert, const Args&... args) {
        return sqlite_store::fetch_optional(db, sql, std::move(convert), args...);
    }
    template <class Convert, class... Args>
    static auto fetch_all(Connection& db, std::string_view sql, Convert convert, const Args&... args) {
        return sqlite_store::fetch_all(db, sql, std::move(convert), args...);
    }
    template <class... Args>
    static auto fetch_integer(Connection& db, std::string_view sql, const Args&... args) {
        return sqlite_store::fetch_integer(db, sql, args...);
    }
    static auto names_from(Connection& db, std::string_view sql) { return sqlite_store::names_from(db, sql); }
};

}  // namespace sentrel
