/*
 * Provides the PostgreSQL texts that store, find and delete roles and that issue, spend and remove
 * their secret ids. Both role lookups return the same columns in the same order, so one row reader
 * can serve them. Spending a use takes two statements in one transaction: the locking read gives
 * the accessor and the remaining uses, and then the row is either deleted or counted down by that
 * accessor.
 */
#pragma once
// The statements of the AppRole roles and their secret ids on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct AppRoleStatements {
    // A role whose name exists is overwritten in every other column, including role_id; EXCLUDED
    // is the row that was offered.
    static constexpr std::string_view upsert_approle =
        "INSERT INTO approle_roles (name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(name) DO UPDATE SET role_id = EXCLUDED.role_id, "
        "secret_id_ttl_secs = EXCLUDED.secret_id_ttl_secs, token_ttl_secs = EXCLUDED.token_ttl_secs, "
        "bind_secret_id = EXCLUDED.bind_secret_id, token_policies = EXCLUDED.token_policies";
    static constexpr std::string_view select_approle_by_role_id =
        "SELECT name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies FROM approle_roles "
        "WHERE role_id = $1";
    static constexpr std::string_view select_approle_by_name =
        "SELECT name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies FROM approle_roles "
        "WHERE name = $1";
    static constexpr std::string_view delete_approle_row = "DELETE FROM approle_roles WHERE name = $1";
    static constexpr std::string_view select_approle_names = "SELECT name FROM approle_roles ORDER BY name";
    static constexpr std::string_view insert_secret_id =
        "INSERT INTO app_secret_ids (accessor, secret_id_hash, role_name, expiry, num_uses_remaining) "
        "VALUES ($1, $2, $3, $4, $5)";
    // The role name is checked too, so an accessor that belongs to another role deletes nothing.
    static constexpr std::string_view delete_role_secret_id =
        "DELETE FROM app_secret_ids WHERE accessor = $1 AND role_name = $2";
    // The locking read holds the row until the end of the transaction, so concurrent uses of one
    // secret id run one after the other.
    static constexpr std::string_view select_live_secret_id =
        "SELECT accessor, num_uses_remaining FROM app_secret_ids "
        "WHERE role_name = $1 AND secret_id_hash = $2 AND (expiry = 0 OR expiry > $3) FOR UPDATE";
    static constexpr std::string_view delete_secret_id_by_accessor = "DELETE FROM app_secret_ids WHERE accessor = $1";
    // Has no lower limit of its own, so the caller must check the count first.
    static constexpr std::string_view spend_secret_id_use =
        "UPDATE app_secret_ids SET num_uses_remaining = num_uses_remaining - 1 WHERE accessor = $1";
};

}  // namespace sentrel::database::postgres_store
