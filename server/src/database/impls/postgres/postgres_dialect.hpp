#pragma once
// How the shared SQL store logic runs on PostgreSQL: its pool and rows, the access layer's ways of
// running a statement, and the statement texts of each operation family.

#include <string_view>
#include <utility>

#include "database/impls/postgres/json_documents.hpp"
#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/app_tokens_statements.hpp"
#include "database/impls/postgres/approle_rows.hpp"
#include "database/impls/postgres/approles_statements.hpp"
#include "database/impls/postgres/k8s_roles_statements.hpp"
#include "database/impls/postgres/realms_statements.hpp"
#include "database/impls/postgres/totp_statements.hpp"
#include "database/impls/postgres/userpass_statements.hpp"

namespace sentrel {

struct PostgresDialect {
    using Pool = PostgresPool;
    using Connection = PostgresConnection;
    using Row = postgres_store::PgRow;

    using AppRoleStatements = postgres_store::AppRoleStatements;
    using AppTokenStatements = postgres_store::AppTokenStatements;
    using K8sRoleStatements = postgres_store::K8sRoleStatements;
    using RealmStatements = postgres_store::RealmStatements;
    using TotpStatements = postgres_store::TotpStatements;
    using UserPassStatements = postgres_store::UserPassStatements;

    // JSON columns are JSONB documents.
    using JsonValue = postgres_store::Jsonb;
    static constexpr auto read_auth_params = postgres_store::auth_params_in_document;
    // The update statements number the keys of their row first.
    static constexpr bool update_keys_first = true;

    // How an approle_roles row is read.
    static constexpr auto read_approle = postgres_store::approle_from_row;

    // A NULL TOTP secret or flag reads as absent, like a missing row.
    static constexpr bool totp_null_reads_as_absent = true;
    static constexpr std::string_view log_target = "sentrel::database::postgres";

    template <class F>
    static auto with_connection(const Pool& pool, F work) {
        return postgres_store::with_connection(pool, std::move(work));
    }
    template <class... Args>
    static auto execute(Connection& db, std::string_view sql, const Args&... args) {
        return postgres_store::execute(db, sql, args...);
    }
    template <class... Args>
    static auto insert_unique(Connection& db, std::string conflict_text, std::string_view sql, const Args&... args) {
        return postgres_store::insert_unique(db, std::move(conflict_text), sql, args...);
    }
    template <class... Args>
    static auto execute_counting(Connection& db, std::string_view sql, const Args&... args) {
        return postgres_store::execute_counting(db, sql, args...);
    }
    template <class Convert, class... Args>
    static auto fetch_optional(Connection& db, std::string_view sql, Convert convert, const Args&... args) {
        return postgres_store::fetch_optional(db, sql, std::move(convert), args...);
    }
    template <class Convert, class... Args>
    static auto fetch_all(Connection& db, std::string_view sql, Convert convert, const Args&... args) {
        return postgres_store::fetch_all(db, sql, std::move(convert), args...);
    }
    template <class... Args>
    static auto fetch_integer(Connection& db, std::string_view sql, const Args&... args) {
        return postgres_store::fetch_integer(db, sql, args...);
    }
    static auto names_from(Connection& db, std::string_view sql) { return postgres_store::names_from(db, sql); }
};

}  // namespace sentrel
