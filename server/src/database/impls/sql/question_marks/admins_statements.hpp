#pragma once
// The statements of the administrators that SQLite and MySQL write apart from PostgreSQL: the
// update binds its new values first and the key of its row last.

#include <string_view>

#include "database/impls/sql/admins_statements.hpp"

namespace sentrel::database::sql_store::question_marks {

struct AdminStatements : sql_store::AdminStatements {
    static constexpr std::string_view update_admin_row =
        "UPDATE admin\nSET userpass= ?, jwt = ?, fido2 = ?, digital_credentials = ?, certificate = ?,\n"
        "totp_enabled = ?, totp_secret = ?, totp_auth_url = ?\nWHERE id = ?";
};

}  // namespace sentrel::database::sql_store::question_marks
