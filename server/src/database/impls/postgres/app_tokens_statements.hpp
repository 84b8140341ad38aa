#pragma once
// The statements of the app tokens on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct AppTokenStatements {
    static constexpr std::string_view insert_app_token =
        "INSERT INTO app_tokens (token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at, "
        "role_kind, role_name, max_ttl_start) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
    // Live: not expired, and its role, where it names one, still there (a login that issued it
    // while the role was being deleted may have stored it after the deletion's own delete).
    // Parameters: token hash, now, the AppRole and the Kubernetes role kind.
    static constexpr std::string_view select_live_app_token =
        "SELECT token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at, role_kind, "
        "role_name, max_ttl_start FROM app_tokens "
        "WHERE token_hash = $1 AND (expiry = 0 OR expiry > $2) AND (role_kind IS NULL "
        "OR (role_kind = $3 AND EXISTS (SELECT 1 FROM approle_roles WHERE approle_roles.name = app_tokens.role_name)) "
        "OR (role_kind = $4 AND EXISTS (SELECT 1 FROM k8s_roles WHERE k8s_roles.name = app_tokens.role_name)))";
    // Parameters: the new expiry, token hash, now.
    static constexpr std::string_view renew_live_app_token =
        "UPDATE app_tokens SET expiry = $1 WHERE token_hash = $2 AND renewable = TRUE AND (expiry = 0 OR expiry > $3)";
    static constexpr std::string_view delete_app_token = "DELETE FROM app_tokens WHERE token_hash = $1";
    static constexpr std::string_view delete_role_app_tokens =
        "DELETE FROM app_tokens WHERE role_kind = $1 AND role_name = $2";
};

}  // namespace sentrel::database::postgres_store
