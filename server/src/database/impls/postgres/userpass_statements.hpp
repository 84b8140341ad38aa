#pragma once
// The statements of the username-and-password credentials that PostgreSQL writes apart: its
// updates number the keys of their row first.

#include <string_view>

#include "database/impls/sql/userpass_statements.hpp"

namespace sentrel::database::postgres_store {

struct UserPassStatements : sql_store::UserPassStatements {
    static constexpr std::string_view update_userpass_row =
        "\n    UPDATE userpass\n    SET password = $3, change_password = $4, roles = $5, extra_claims = $6\n"
        "    WHERE realm = $1 AND username = $2\n";
    static constexpr std::string_view update_userpass_metadata_row =
        "\n    UPDATE userpass\n    SET change_password = $3, roles = $4\n    WHERE realm = $1 AND username = $2\n";
};

}  // namespace sentrel::database::postgres_store
