#pragma once
// The statements of the TOTP enrolment on SQLite.

#include <string_view>

namespace sentrel::database::sqlite_store {

struct TotpStatements {
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin\nSET totp_enabled = 1,\ntotp_secret = ?,\ntotp_auth_url = ?\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view disable_totp_row =
        "UPDATE admin\nSET totp_enabled = 0,\ntotp_secret = NULL,\ntotp_auth_url = NULL\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_secret =
        "SELECT totp_secret\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_enabled =
        "SELECT totp_enabled\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
};

}  // namespace sentrel::database::sqlite_store
