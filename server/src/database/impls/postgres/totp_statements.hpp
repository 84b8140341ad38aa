#pragma once
// The statements of the TOTP enrolment on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct TotpStatements {
    // Parameters: secret, URL, verified step, user name, then the verified step twice more.
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin SET totp_enabled = true, totp_secret = $1, totp_auth_url = $2, "
        "totp_last_step_start = COALESCE($3::BIGINT, totp_last_step_start) "
        "WHERE id = $4 AND (userpass IS NOT NULL OR jwt IS NOT NULL) "
        "AND ($5::BIGINT IS NULL OR totp_last_step_start IS NULL OR totp_last_step_start < $6)";
    // Parameters: step, user name, step.
    static constexpr std::string_view accept_totp_step_row =
        "UPDATE admin SET totp_last_step_start = $1 "
        "WHERE id = $2 AND (userpass IS NOT NULL OR jwt IS NOT NULL) AND totp_enabled = true "
        "AND (totp_last_step_start IS NULL OR totp_last_step_start < $3)";
    static constexpr std::string_view disable_totp_row =
        "UPDATE admin SET totp_enabled = false, totp_secret = NULL, totp_auth_url = NULL "
        "WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_secret =
        "SELECT totp_secret, totp_auth_url FROM admin WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_enabled =
        "SELECT totp_enabled FROM admin WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
};

}  // namespace sentrel::database::postgres_store
