// Kubernetes login roles; their JSON array columns are kept as the handlers give them.

#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/postgres_database.hpp"

namespace sentrel {
namespace {

using namespace postgres_store;

// A name that already exists does not fail: ON CONFLICT(name) overwrites the six other columns of
// its row, so creating a role also serves to update it. It relies on a unique constraint or index
// on name.
constexpr std::string_view upsert_k8s_role =
    "INSERT INTO k8s_roles (name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs, expected_issuer, "
    "bound_audiences) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(name) DO UPDATE SET "
    "jwks_url = EXCLUDED.jwks_url, bound_sa_names = EXCLUDED.bound_sa_names, "
    "bound_sa_namespaces = EXCLUDED.bound_sa_namespaces, token_ttl_secs = EXCLUDED.token_ttl_secs, "
    "expected_issuer = EXCLUDED.expected_issuer, bound_audiences = EXCLUDED.bound_audiences";
// The column order is a contract with k8s_role_from_row, which reads by index: name is 0,
// bound_audiences is 6.
constexpr std::string_view select_k8s_role =
    "SELECT name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs , expected_issuer, bound_audiences "
    "FROM k8s_roles WHERE name = $1";
constexpr std::string_view delete_k8s_role_row = "DELETE FROM k8s_roles WHERE name = $1";
constexpr std::string_view select_k8s_role_names = "SELECT name FROM k8s_roles ORDER BY name";

// Columns 0 to 5 must read, or the whole row fails with the first error. Only bound_audiences is
// lenient: when its text cannot be read, the role gets the empty array "[]".
Result<K8sRole> k8s_role_from_row(const PgRow& row) {
    K8sRole role;
    auto read = row.read(Into{0, role.name}, Into{1, role.jwks_url}, Into{2, role.bound_sa_names},
                         Into{3, role.bound_sa_namespaces}, Into{4, role.token_ttl_secs},
                         Into{5, role.expected_issuer});
    if (!read) return std::unexpected(read.error());
    role.bound_audiences = row.text_or_nothing(6).value_or("[]");
    return role;
}

}  // namespace

// The arguments bind to $1 to $7 by position, so their order must follow the column list of the
// upsert. The role is held by reference across the await, so the caller keeps it alive until the
// task ends.
DbTask<void> PostgresDatabase::create_k8s_role(const K8sRole& role) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        return execute(db, upsert_k8s_role, role.name, role.jwks_url, role.bound_sa_names, role.bound_sa_namespaces,
                       role.token_ttl_secs, role.expected_issuer, role.bound_audiences);
    });
}

DbTask<std::optional<K8sRole>> PostgresDatabase::get_k8s_role(std::string_view name) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return fetch_optional(db, select_k8s_role, k8s_role_from_row, name); });
}

// Deleting an unknown name succeeds, since execute drops the count of changed rows.
DbTask<void> PostgresDatabase::delete_k8s_role(std::string_view name) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return execute(db, delete_k8s_role_row, name); });
}

DbTask<std::vector<std::string>> PostgresDatabase::list_k8s_role_names() {
    co_return co_await with_connection(
        pool_, [](PostgresConnection& db) { return names_from(db, select_k8s_role_names); });
}

}  // namespace sentrel
