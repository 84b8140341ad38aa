// Kubernetes login roles; their JSON array columns are kept as the handlers give them.

#include "database/impls/sqlite/sqlite_access.hpp"
#include "database/impls/sqlite/sqlite_database.hpp"

namespace sentrel {
namespace {

using namespace sqlite_store;

// A role whose name exists already has all its other columns replaced by the new values, so fields
// left empty by the caller are not filled from the old row.
constexpr std::string_view upsert_k8s_role =
    "INSERT INTO k8s_roles\n(name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs,\n"
    "expected_issuer, bound_audiences)\nVALUES (?, ?, ?, ?, ?, ?, ?)\nON CONFLICT(name) DO UPDATE SET\n"
    "jwks_url                = excluded.jwks_url,\nbound_sa_names          = excluded.bound_sa_names,\n"
    "bound_sa_namespaces     = excluded.bound_sa_namespaces,\ntoken_ttl_secs          = excluded.token_ttl_secs,\n"
    "expected_issuer         = excluded.expected_issuer,\nbound_audiences         = excluded.bound_audiences";
// k8s_role_from_row reads these columns by index, from name at 0 to bound_audiences at 6.
constexpr std::string_view select_k8s_role =
    "SELECT name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs\n, expected_issuer, "
    "bound_audiences\nFROM k8s_roles WHERE name = ?";
constexpr std::string_view delete_k8s_role_row = "DELETE FROM k8s_roles WHERE name = ?";
constexpr std::string_view select_k8s_role_names = "SELECT name FROM k8s_roles ORDER BY name";

Result<K8sRole> k8s_role_from_row(const SqliteRow& row) {
    K8sRole role;
    auto read = row.read(Into{0, role.name}, Into{1, role.jwks_url}, Into{2, role.bound_sa_names},
                         Into{3, role.bound_sa_namespaces}, Into{4, role.token_ttl_secs},
                         Into{5, role.expected_issuer});
    if (!read) return std::unexpected(read.error());
    // Read apart from the other columns so that a missing value becomes an empty JSON array and
    // does not fail the row.
    role.bound_audiences = row.text_or_nothing(6).value_or("[]");
    return role;
}

}  // namespace

// Also serves as the update: an existing name is no conflict. The values are bound in the column
// order of the upsert.
DbTask<void> SqliteDatabase::create_k8s_role(const K8sRole& role) {
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        return execute(db, upsert_k8s_role, role.name, role.jwks_url, role.bound_sa_names, role.bound_sa_namespaces,
                       role.token_ttl_secs, role.expected_issuer, role.bound_audiences);
    });
}

DbTask<std::optional<K8sRole>> SqliteDatabase::get_k8s_role(std::string_view name) {
    // An unknown name gives an empty optional, while a row that cannot be read gives an error.
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return fetch_optional(db, select_k8s_role, k8s_role_from_row, name); });
}

DbTask<void> SqliteDatabase::delete_k8s_role(std::string_view name) {
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return execute(db, delete_k8s_role_row, name); });
}

DbTask<std::vector<std::string>> SqliteDatabase::list_k8s_role_names() {
    // Only the names are selected, sorted by the query, so a role with an unreadable column
    // elsewhere is still listed.
    co_return co_await with_connection(
        pool_, [](SqliteConnection& db) { return names_from(db, select_k8s_role_names); });
}

}  // namespace sentrel
