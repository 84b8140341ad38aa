/*
 * Holds the texts that store, look up, delete and list rows of k8s_roles, all keyed by name. They
 * are positional: $1 is the role name wherever there are parameters, and the lookup returns its
 * columns in the order in which the upsert takes them.
 */
#pragma once
// The statements of the Kubernetes login roles on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct K8sRoleStatements {
    // EXCLUDED is the row the insert proposed, so a repeated name takes all its new values in one
    // statement.
    static constexpr std::string_view upsert_k8s_role =
        "INSERT INTO k8s_roles (name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs, expected_issuer, "
        "bound_audiences) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(name) DO UPDATE SET "
        "jwks_url = EXCLUDED.jwks_url, bound_sa_names = EXCLUDED.bound_sa_names, "
        "bound_sa_namespaces = EXCLUDED.bound_sa_namespaces, token_ttl_secs = EXCLUDED.token_ttl_secs, "
        "expected_issuer = EXCLUDED.expected_issuer, bound_audiences = EXCLUDED.bound_audiences";
    static constexpr std::string_view select_k8s_role =
        "SELECT name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs , expected_issuer, bound_audiences "
        "FROM k8s_roles WHERE name = $1";
    static constexpr std::string_view delete_k8s_role_row = "DELETE FROM k8s_roles WHERE name = $1";
    static constexpr std::string_view select_k8s_role_names = "SELECT name FROM k8s_roles ORDER BY name";
};

}  // namespace sentrel::database::postgres_store
