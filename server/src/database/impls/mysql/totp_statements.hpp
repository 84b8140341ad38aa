#pragma once
// The statements of the TOTP enrolment on MySQL.

#include <string_view>

namespace sentrel::database::mysql_store {

struct TotpStatements {
    // Parameters: secret, URL, verified step, user name, then the verified step twice more. The
    // condition is read before the assignments, which MySQL applies from left to right.
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin SET totp_enabled = true, totp_secret = ?, totp_auth_url = ?, "
        "totp_last_step_start = COALESCE(?, totp_last_step_start) "
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL) "
        "AND (? IS NULL OR totp_last_step_start IS NULL OR totp_last_step_start < ?)";
    // Parameters: step, user name, step.
    static constexpr std::string_view accept_totp_step_row =
        "UPDATE admin SET totp_last_step_start = ? "
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL) AND totp_enabled <> 0 "
        "AND (totp_last_step_start IS NULL OR totp_last_step_start < ?)";
    static constexpr std::string_view disable_totp_row =
        "UPDATE admin SET totp_enabled = false, totp_secret = NULL, totp_auth_url = NULL "
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_secret =
        "SELECT totp_secret, totp_auth_url FROM admin WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_enabled =
        "SELECT totp_enabled FROM admin WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
};

}  // namespace sentrel::database::mysql_store
