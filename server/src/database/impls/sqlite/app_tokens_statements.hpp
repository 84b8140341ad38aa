/*
 * Stores, finds, renews and deletes app tokens by their hash, with an expiry of 0 marking a token
 * that does not expire.
 */
#pragma once
// The statements of the app tokens on SQLite.

#include <string_view>

namespace sentrel::sqlite_store {

struct AppTokenStatements {
    static constexpr std::string_view insert_app_token =
        "INSERT INTO app_tokens\n(token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view select_live_app_token =
        "SELECT token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at\nFROM app_tokens\n"
        "WHERE token_hash = ? AND (expiry = 0 OR expiry > ?)";
    // Counts the new lease from the bound time, not from the old expiry: 1000 with a lease of 3600
    // gives 4600. Endless tokens are skipped, and the count below finds those.
    static constexpr std::string_view renew_expiring_app_token =
        "UPDATE app_tokens\nSET expiry = ? + lease_duration_secs\n"
        "WHERE token_hash = ? AND renewable = 1 AND expiry > 0 AND expiry > ?";
    static constexpr std::string_view count_renewable_endless_app_tokens =
        "SELECT COUNT(*) FROM app_tokens WHERE token_hash = ? AND renewable = 1 AND expiry = 0";
    static constexpr std::string_view delete_app_token = "DELETE FROM app_tokens WHERE token_hash = ?";
};

}  // namespace sentrel::sqlite_store
