#pragma once
// The statements of the username-and-password credentials that SQLite and MySQL write apart from
// PostgreSQL: the updates bind their new values first and the keys of their row last.

#include <string_view>

#include "database/impls/sql/userpass_statements.hpp"

namespace sentrel::database::sql_store::question_marks {

struct UserPassStatements : sql_store::UserPassStatements {
    static constexpr std::string_view update_userpass_row =
        "UPDATE userpass\nSET password = ?, change_password = ?, roles = ?, extra_claims = ?\n"
        "WHERE realm = ? AND username = ?";
    static constexpr std::string_view update_userpass_metadata_row =
        "UPDATE userpass\nSET change_password = ?, roles = ?\nWHERE realm = ? AND username = ?";
};

}  // namespace sentrel::database::sql_store::question_marks
