#pragma once
// The statements of the administrators that PostgreSQL writes apart: its update numbers the key of
// the row first.

#include <string_view>

#include "database/impls/sql/admins_statements.hpp"

namespace sentrel::database::postgres_store {

struct AdminStatements : sql_store::AdminStatements {
    static constexpr std::string_view update_admin_row =
        "UPDATE admin SET userpass= $2, jwt = $3, fido2 = $4, digital_credentials = $5, certificate = $6, "
        "totp_enabled = $7, totp_secret = $8, totp_auth_url = $9 WHERE id = $1";
};

}  // namespace sentrel::database::postgres_store
