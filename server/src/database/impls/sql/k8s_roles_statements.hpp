#pragma once
// The statements of the Kubernetes login roles, in the text every backend takes; the upsert in the
// text of the backends that take ON CONFLICT.

#include <string_view>

namespace sentrel::database::sql_store {

struct K8sRoleStatements {
    static constexpr std::string_view select_k8s_role =
        "SELECT name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs\n, expected_issuer, "
        "bound_audiences\nFROM k8s_roles WHERE name = ?";
    static constexpr std::string_view delete_k8s_role_row = "DELETE FROM k8s_roles WHERE name = ?";
    static constexpr std::string_view select_k8s_role_names = "SELECT name FROM k8s_roles ORDER BY name";
};

struct OnConflictK8sRoleStatements : K8sRoleStatements {
    static constexpr std::string_view upsert_k8s_role =
        "INSERT INTO k8s_roles\n(name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs,\n"
        "expected_issuer, bound_audiences)\nVALUES (?, ?, ?, ?, ?, ?, ?)\nON CONFLICT(name) DO UPDATE SET\n"
        "jwks_url                = excluded.jwks_url,\nbound_sa_names          = excluded.bound_sa_names,\n"
        "bound_sa_namespaces     = excluded.bound_sa_namespaces,\ntoken_ttl_secs          = excluded.token_ttl_secs,\n"
        "expected_issuer         = excluded.expected_issuer,\nbound_audiences         = excluded.bound_audiences";
};

}  // namespace sentrel::database::sql_store
