#pragma once
// The statements of the TOTP enrolment on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct TotpStatements {
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin SET totp_enabled = true, totp_secret = $1, totp_auth_url = $2 "
        "WHERE id = $3 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view disable_totp_row =
        "UPDATE admin SET totp_enabled = false, totp_secret = NULL, totp_auth_url = NULL "
        "WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_secret =
        "SELECT totp_secret FROM admin WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
    static constexpr std::string_view select_totp_enabled =
        "SELECT totp_enabled FROM admin WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
};

}  // namespace sentrel::database::postgres_store
