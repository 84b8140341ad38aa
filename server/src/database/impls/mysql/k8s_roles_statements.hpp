/*
 * Supplies the MySQL upsert for Kubernetes login roles by deriving from the shared SQL statements
 * and declaring one text of its own.
 */
#pragma once
// The upsert of the Kubernetes login roles in MySQL's text.

#include <string_view>

#include "database/impls/sql/k8s_roles_statements.hpp"

namespace sentrel::database::mysql_store {

struct K8sRoleStatements : sql_store::K8sRoleStatements {
    // Hides any base member of this name at compile time, so code must reach it through this
    // struct, as MySqlDialect's alias does.
    static constexpr std::string_view upsert_k8s_role =
        "INSERT INTO k8s_roles (name, jwks_url, bound_sa_names, bound_sa_namespaces, token_ttl_secs, expected_issuer, "
        "bound_audiences) VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE jwks_url = VALUES(jwks_url), "
        "bound_sa_names = VALUES(bound_sa_names), bound_sa_namespaces = VALUES(bound_sa_namespaces), "
        "token_ttl_secs = VALUES(token_ttl_secs), expected_issuer = VALUES(expected_issuer), "
        "bound_audiences = VALUES(bound_audiences)";
};

}  // namespace sentrel::database::mysql_store
