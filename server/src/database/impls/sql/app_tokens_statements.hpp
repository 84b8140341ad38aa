#pragma once
// The statements of the app tokens, in the text every backend takes.

#include <string_view>

namespace sentrel::database::sql_store {

struct AppTokenStatements {
    static constexpr std::string_view insert_app_token =
        "INSERT INTO app_tokens\n(token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at, "
        "role_kind, role_name, max_ttl_start)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // Live: not expired, and its role, where it names one, still there (a login that issued it
    // while the role was being deleted may have stored it after the deletion's own delete).
    // Parameters: token hash, now, the AppRole and the Kubernetes role kind.
    static constexpr std::string_view select_live_app_token =
        "SELECT token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at, role_kind, "
        "role_name, max_ttl_start\nFROM app_tokens\n"
        "WHERE token_hash = ? AND (expiry = 0 OR expiry > ?) AND (role_kind IS NULL\n"
        "OR (role_kind = ? AND EXISTS (SELECT 1 FROM approle_roles WHERE approle_roles.name = app_tokens.role_name))\n"
        "OR (role_kind = ? AND EXISTS (SELECT 1 FROM k8s_roles WHERE k8s_roles.name = app_tokens.role_name)))";
    // Parameters: the new expiry, token hash, now.
    static constexpr std::string_view renew_live_app_token =
        "UPDATE app_tokens SET expiry = ? WHERE token_hash = ? AND renewable = TRUE AND (expiry = 0 OR expiry > ?)";
    static constexpr std::string_view delete_app_token = "DELETE FROM app_tokens WHERE token_hash = ?";
    static constexpr std::string_view delete_role_app_tokens =
        "DELETE FROM app_tokens WHERE role_kind = ? AND role_name = ?";
};

}  // namespace sentrel::database::sql_store
