#pragma once
// The statements of the TOTP enrolment on SQLite.

#include <string_view>

namespace sentrel::database::sqlite_store {

struct TotpStatements {
    // Parameters: secret, URL, verified step, user name, then the verified step twice more.
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin\nSET totp_enabled = 1,\ntotp_secret = ?,\ntotp_auth_url = ?,\n"
        "totp_last_step_start = COALESCE(?, totp_last_step_start)\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)\n"
        "AND (? IS NULL OR totp_last_step_start IS NULL OR totp_last_step_start < ?)";
    // Parameters: step, user name, step.
    static constexpr std::string_view accept_totp_step_row =
        "UPDATE admin\nSET totp_last_step_start = ?\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL) AND totp_enabled <> 0\n"
        "AND (totp_last_step_start IS NULL OR totp_last_step_start < ?)";
    static constexpr std::string_view disable_totp_row =
        "UPDATE admin\nSET totp_enabled = 0,\ntotp_secret = NULL,\ntotp_auth_url = NULL\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_secret =
        "SELECT totp_secret, totp_auth_url\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_enabled =
        "SELECT totp_enabled\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
};

}  // namespace sentrel::database::sqlite_store
