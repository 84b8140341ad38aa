#pragma once
// The statements of the TOTP enrolment, in the text every backend takes.

#include <string_view>

namespace sentrel::database::sql_store {

struct TotpStatements {
    // Parameters: step, user name, step. "<> FALSE" takes any true flag, also one that SQLite
    // or MySQL stores as a number other than 1.
    static constexpr std::string_view accept_totp_step_row =
        "UPDATE admin SET totp_last_step_start = ?\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL) AND totp_enabled <> FALSE\n"
        "AND (totp_last_step_start IS NULL OR totp_last_step_start < ?)";
    static constexpr std::string_view disable_totp_row =
        "UPDATE admin SET totp_enabled = FALSE, totp_secret = NULL, totp_auth_url = NULL\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_secret =
        "SELECT totp_secret, totp_auth_url\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_enabled =
        "SELECT totp_enabled\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
};

}  // namespace sentrel::database::sql_store
