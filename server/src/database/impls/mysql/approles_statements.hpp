#pragma once
// The statements of the AppRole roles and their secret ids on MySQL.

#include <string_view>

namespace sentrel::mysql_store {

struct AppRoleStatements {
    static constexpr std::string_view upsert_approle =
        "INSERT INTO approle_roles (name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies) "
        "VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE role_id = VALUES(role_id), "
        "secret_id_ttl_secs = VALUES(secret_id_ttl_secs), token_ttl_secs = VALUES(token_ttl_secs), "
        "bind_secret_id = VALUES(bind_secret_id), token_policies = VALUES(token_policies)";
    static constexpr std::string_view select_approle_by_role_id =
        "SELECT name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies "
        "FROM approle_roles WHERE role_id = ?";
    static constexpr std::string_view select_approle_by_name =
        "SELECT name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies "
        "FROM approle_roles WHERE name = ?";
    static constexpr std::string_view delete_approle_row = "DELETE FROM approle_roles WHERE name = ?";
    static constexpr std::string_view select_approle_names = "SELECT name FROM approle_roles ORDER BY name";
    static constexpr std::string_view insert_secret_id =
        "INSERT INTO app_secret_ids (accessor, secret_id_hash, role_name, expiry, num_uses_remaining) "
        "VALUES (?, ?, ?, ?, ?)";
    static constexpr std::string_view delete_role_secret_id =
        "DELETE FROM app_secret_ids WHERE accessor = ? AND role_name = ?";
};

}  // namespace sentrel::mysql_store
