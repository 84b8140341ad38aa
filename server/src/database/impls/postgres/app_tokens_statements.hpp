#pragma once
// The statements of the app tokens on PostgreSQL.

#include <string_view>

namespace sentrel::postgres_store {

struct AppTokenStatements {
    static constexpr std::string_view insert_app_token =
        "INSERT INTO app_tokens (token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)";
    static constexpr std::string_view select_live_app_token =
        "SELECT token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at FROM app_tokens "
        "WHERE token_hash = $1 AND (expiry = 0 OR expiry > $2)";
    static constexpr std::string_view renew_expiring_app_token =
        "UPDATE app_tokens SET expiry = $1 + lease_duration_secs "
        "WHERE token_hash = $2 AND renewable = TRUE AND expiry > 0 AND expiry > $3";
    static constexpr std::string_view count_renewable_endless_app_tokens =
        "SELECT COUNT(*) FROM app_tokens WHERE token_hash = $1 AND renewable = TRUE AND expiry = 0";
    static constexpr std::string_view delete_app_token = "DELETE FROM app_tokens WHERE token_hash = $1";
};

}  // namespace sentrel::postgres_store
