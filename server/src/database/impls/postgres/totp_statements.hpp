#pragma once
// The statement of the TOTP enrolment that PostgreSQL writes apart: a parameter compared with
// NULL alone has its type declared.

#include <string_view>

#include "database/impls/sql/totp_statements.hpp"

namespace sentrel::database::postgres_store {

struct TotpStatements : sql_store::TotpStatements {
    // Parameters: secret, URL, verified step, user name, then the verified step twice more.
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin SET totp_enabled = TRUE, totp_secret = ?, totp_auth_url = ?,\n"
        "totp_last_step_start = COALESCE(?::BIGINT, totp_last_step_start)\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)\n"
        "AND (?::BIGINT IS NULL OR totp_last_step_start IS NULL OR totp_last_step_start < ?)";
};

}  // namespace sentrel::database::postgres_store
