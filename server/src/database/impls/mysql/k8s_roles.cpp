// Kubernetes login roles; their JSON array columns are kept as the handlers give them.

#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"

namespace sentrel {
namespace {

using namespace mysql_store;

// The table's only unique key is name, so a repeated name updates that row. VALUES(column) takes
// the value the insert would have stored, which lets each of the seven parameters be bound just
// once.
constexpr std::string_view upsert_k8s_role =
    "INSERT INTO k8s_roles (name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs, expected_issuer, "
    "bound_audiences) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE jwks_url = VALUES(jwks_url), "
    "bound_sa_names = VALUES(bound_sa_names), bound_sa_namespaces = VALUES(bound_sa_namespaces), "
    "token_ttl_secs = VALUES(token_ttl_secs), expected_issuer = VALUES(expected_issuer), "
    "bound_audiences = VALUES(bound_audiences)";
// The column order is a contract with k8s_role_from_row, which reads by position: 0 is name, 6 is
// bound_audiences.
constexpr std::string_view select_k8s_role =
    "SELECT name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs , expected_issuer, bound_audiences "
    "FROM k8s_roles WHERE name = ?";
constexpr std::string_view delete_k8s_role_row = "DELETE FROM k8s_roles WHERE name = ?";
constexpr std::string_view select_k8s_role_names = "SELECT name FROM k8s_roles ORDER BY name";

// Columns 0 to 5 must be readable, or the role is given up with the read error.
Result<K8sRole> k8s_role_from_row(const MySqlRow& row) {
    K8sRole role;
    auto read = row.read(Into{0, role.name}, Into{1, role.jwks_url}, Into{2, role.bound_sa_names},
                         Into{3, role.bound_sa_namespaces}, Into{4, role.token_ttl_secs},
                         Into{5, role.expected_issuer});
    if (!read) return std::unexpected(read.error());
    // Column 6 is read leniently: a NULL gives the empty JSON array instead of an error.
    role.bound_audiences = row.text_or_nothing(6).value_or("[]");
    return role;
}

}  // namespace

// Creating a role under an existing name replaces its other six columns. The coroutine holds only
// a reference, so the caller's role must outlive the task.
DbTask<void> MySqlDatabase::create_k8s_role(const K8sRole& role) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) {
        return execute(db, upsert_k8s_role, role.name, role.jwks_url, role.bound_sa_names, role.bound_sa_namespaces,
                       role.token_ttl_secs, role.expected_issuer, role.bound_audiences);
    });
}

// The view is copied into the coroutine but its characters are not; they must stay valid until the
// task ends.
DbTask<std::optional<K8sRole>> MySqlDatabase::get_k8s_role(std::string_view name) {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return fetch_optional(db, select_k8s_role, k8s_role_from_row, name); });
}

// A name without a row deletes nothing, and no row count is checked here.
DbTask<void> MySqlDatabase::delete_k8s_role(std::string_view name) {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return execute(db, delete_k8s_role_row, name); });
}

DbTask<std::vector<std::string>> MySqlDatabase::list_k8s_role_names() {
    co_return co_await with_connection(
        pool_, [](MySqlConnection& db) { return names_from(db, select_k8s_role_names); });
}

}  // namespace sentrel
