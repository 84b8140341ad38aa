/*
 * Keeps one k8s_roles row per role name and turns rows back into K8sRole values. Reads ask for
 * read-only access, while the upsert and the delete run with the default read-write access.
 * Deletion goes through the helper shared with app tokens instead of running its statement
 * directly.
 */
#pragma once
// Kubernetes login roles; their JSON array columns are kept as the handlers give them.

#include "database/impls/sql/app_tokens.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database {
namespace sql_store {

// Columns are read by position, so the indexes must follow the column order of select_k8s_role.
template <class Row>
Result<K8sRole> k8s_role_from_row(const Row& row) {
    K8sRole role;
    RETURN_IF_ERROR(row.read(Into{0, role.name}, Into{1, role.jwks_url}, Into{2, role.bound_sa_names},
                             Into{3, role.bound_sa_namespaces}, Into{4, role.token_ttl_secs},
                             Into{5, role.expected_issuer}));
    // A null in column 6 becomes the empty JSON array, so callers get an array text even for a row
    // without audiences.
    role.bound_audiences = row.text_or_nothing(6).value_or("[]");
    return role;
}

}  // namespace sql_store

// With the ON CONFLICT text, a name already present has its other six columns overwritten instead
// of being refused, unlike create_realm.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_k8s_role(const K8sRole& role) {
    using Statements = typename Dialect::K8sRoleStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::execute(db, Statements::upsert_k8s_role, role.name, role.jwks_url, role.bound_sa_names,
                                       role.bound_sa_namespaces, role.token_ttl_secs, role.expected_issuer,
                                       role.bound_audiences);
    });
}

template <class Dialect>
DbTask<std::optional<K8sRole>> SqlDatabase<Dialect>::get_k8s_role(std::string_view name) {
    using Statements = typename Dialect::K8sRoleStatements;
    co_return co_await connected<drivers::Access::read_only>([&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_optional(db, Statements::select_k8s_role,
                                              sql_store::k8s_role_from_row<typename Dialect::Row>, name);
    });
}

// Role names are unique only within k8s_roles, so the kind goes along with the name to tell this
// role's tokens from those of another kind of role.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_k8s_role(std::string_view name) {
    using Statements = typename Dialect::K8sRoleStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::delete_role_with_tokens<Dialect>(db, kubernetes_role_kind, name, Statements::delete_k8s_role_row);
    });
}

template <class Dialect>
DbTask<std::vector<std::string>> SqlDatabase<Dialect>::list_k8s_role_names() {
    using Statements = typename Dialect::K8sRoleStatements;
    co_return co_await connected([](typename Dialect::Connection& db) {
        return sql_store::Sql::names_from(db, Statements::select_k8s_role_names);
    });
}

}  // namespace sentrel::database
