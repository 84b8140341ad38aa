#pragma once
// The statements of the AppRole roles and their secret ids, in the text every backend takes; the
// upsert in the text of the backends that take ON CONFLICT.

#include <string_view>

namespace sentrel::database::sql_store {

struct AppRoleStatements {
    static constexpr std::string_view select_approle_by_role_id =
        "SELECT name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies\n"
        "FROM approle_roles WHERE role_id = ?";
    static constexpr std::string_view select_approle_by_name =
        "SELECT name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies\n"
        "FROM approle_roles WHERE name = ?";
    static constexpr std::string_view delete_approle_row = "DELETE FROM approle_roles WHERE name = ?";
    static constexpr std::string_view select_approle_names = "SELECT name FROM approle_roles ORDER BY name";
    static constexpr std::string_view insert_secret_id =
        "INSERT INTO app_secret_ids\n(accessor, secret_id_hash, role_name, expiry, num_uses_remaining)\n"
        "VALUES (?, ?, ?, ?, ?)";
    static constexpr std::string_view delete_role_secret_id =
        "DELETE FROM app_secret_ids WHERE accessor = ? AND role_name = ?";
    // The locking read holds the row until the end of the transaction, so concurrent uses of one
    // secret id run one after the other.
    static constexpr std::string_view select_live_secret_id =
        "SELECT accessor, num_uses_remaining\nFROM app_secret_ids\n"
        "WHERE role_name = ? AND secret_id_hash = ? AND (expiry = 0 OR expiry > ?) FOR UPDATE";
    static constexpr std::string_view delete_secret_id_by_accessor = "DELETE FROM app_secret_ids WHERE accessor = ?";
    static constexpr std::string_view spend_secret_id_use =
        "UPDATE app_secret_ids SET num_uses_remaining = num_uses_remaining - 1 WHERE accessor = ?";
};

struct OnConflictAppRoleStatements : AppRoleStatements {
    static constexpr std::string_view upsert_approle =
        "INSERT INTO approle_roles\n(name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, "
        "token_policies)\n"
        "VALUES (?, ?, ?, ?, ?, ?)\nON CONFLICT(name) DO UPDATE SET\nrole_id             = excluded.role_id,\n"
        "secret_id_ttl_secs  = excluded.secret_id_ttl_secs,\ntoken_ttl_secs      = excluded.token_ttl_secs,\n"
        "bind_secret_id      = excluded.bind_secret_id,\ntoken_policies      = excluded.token_policies";
};

}  // namespace sentrel::database::sql_store
