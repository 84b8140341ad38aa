#pragma once
// The statements of the SQL session stores that every backend takes, with "?" placeholders (which
// the PostgreSQL driver numbers) and their lines joined by line breaks. Ages are compared with the
// time since creation, never added to it, so an age near the 64-bit limit cannot overflow, and
// that time is taken in DECIMAL, so a creation time near the limit cannot either. Only the two
// list statements depend on the call: one condition or placeholder per element.

#include <cstddef>
#include <string>
#include <string_view>

namespace sentrel::session::session_sql {

struct SessionStatements {
    static constexpr std::string_view insert_session =
        "INSERT INTO session (session_id, realm_id, username, auth_scheme, cookie_string, stale_at, "
        "max_stale_age_seconds, max_age_seconds, created_at)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

    // Columns: realm_id, username, auth_scheme, cookie_string, created_at, stale_at,
    // max_stale_age_seconds, max_age_seconds.
    static constexpr std::string_view select_session =
        "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
        "max_age_seconds\n"
        "FROM session\n"
        "WHERE session_id = ?";

    static constexpr std::string_view delete_session = "DELETE FROM session WHERE session_id = ?";

    static constexpr std::string_view update_stale_at =
        "UPDATE session\n"
        "SET stale_at = ?\n"
        "WHERE session_id = ?";

    static constexpr std::string_view delete_expired_sessions =
        "DELETE FROM session\n"
        "WHERE stale_at <= ? OR max_age_seconds <= CAST(? AS DECIMAL(20)) - created_at";

    static constexpr std::string_view delete_sessions_for_realm =
        "DELETE FROM session\n"
        "WHERE realm_id = ?";

    static constexpr std::string_view delete_scheme_sessions_for_realm =
        "DELETE FROM session\n"
        "WHERE realm_id = ? AND auth_scheme = ?";

    // Columns: listed_columns (session_rows.hpp). Parameters: realm id, now, now, then user name
    // and scheme text of each of the `clients` (at least one).
    static std::string select_sessions_for_clients(std::size_t clients);
};

// The indexes as SQLite and PostgreSQL create them; MySQL's are part of its table statements.
inline constexpr std::string_view create_session_stale_at_index =
    "CREATE INDEX IF NOT EXISTS idx_session_stale_at ON session(stale_at)";
inline constexpr std::string_view create_session_client_index =
    "CREATE INDEX IF NOT EXISTS idx_session_realm_user ON session(realm_id, username, auth_scheme)";

// The account throttle's indexes for the sweep, as SQLite and PostgreSQL create them.
inline constexpr std::string_view create_login_throttle_index =
    "CREATE INDEX IF NOT EXISTS idx_login_throttle_last_failure ON login_throttle(last_failure_ms)";
inline constexpr std::string_view create_login_throttle_clients_index =
    "CREATE INDEX IF NOT EXISTS idx_login_throttle_clients_last_failure ON login_throttle_clients(last_failure_ms)";
inline constexpr std::string_view create_login_throttle_accounts_index =
    "CREATE INDEX IF NOT EXISTS idx_login_throttle_accounts_window ON login_throttle_accounts(window_start_ms)";
inline constexpr std::string_view create_login_known_clients_index =
    "CREATE INDEX IF NOT EXISTS idx_login_known_clients_until ON login_known_clients(known_until_ms)";

// The id list of SQLite and MySQL: one placeholder for each of the `ids` (at least one).
std::string delete_sessions(std::size_t ids);

}  // namespace sentrel::session::session_sql
