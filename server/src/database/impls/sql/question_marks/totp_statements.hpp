#pragma once
// The statements of the TOTP enrolment that SQLite and MySQL write apart from PostgreSQL, whose
// parameters need no declared type.

#include <string_view>

#include "database/impls/sql/totp_statements.hpp"

namespace sentrel::database::sql_store::question_marks {

struct TotpStatements : sql_store::TotpStatements {
    // Parameters: secret, URL, verified step, user name, then the verified step twice more. The
    // condition is read before the assignments, which MySQL applies from left to right.
    static constexpr std::string_view enable_totp_row =
        "UPDATE admin SET totp_enabled = TRUE, totp_secret = ?, totp_auth_url = ?,\n"
        "totp_last_step_start = COALESCE(?, totp_last_step_start)\n"
        "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)\n"
        "AND (? IS NULL OR totp_last_step_start IS NULL OR totp_last_step_start < ?)";
};

}  // namespace sentrel::database::sql_store::question_marks
