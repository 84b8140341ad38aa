#pragma once
// The statements of the Kubernetes login roles on MySQL.

#include <string_view>

namespace sentrel::database::mysql_store {

struct K8sRoleStatements {
    static constexpr std::string_view upsert_k8s_role =
        "INSERT INTO k8s_roles (name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs, expected_issuer, "
        "bound_audiences) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE jwks_url = VALUES(jwks_url), "
        "bound_sa_names = VALUES(bound_sa_names), bound_sa_namespaces = VALUES(bound_sa_namespaces), "
        "token_ttl_secs = VALUES(token_ttl_secs), expected_issuer = VALUES(expected_issuer), "
        "bound_audiences = VALUES(bound_audiences)";
    static constexpr std::string_view select_k8s_role =
        "SELECT name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs , expected_issuer, bound_audiences "
        "FROM k8s_roles WHERE name = ?";
    static constexpr std::string_view delete_k8s_role_row = "DELETE FROM k8s_roles WHERE name = ?";
    static constexpr std::string_view select_k8s_role_names = "SELECT name FROM k8s_roles ORDER BY name";
};

}  // namespace sentrel::database::mysql_store
