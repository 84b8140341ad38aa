#pragma once
// The statements of the realms that SQLite and MySQL write apart from PostgreSQL: an update binds
// its new values first and the keys of its row last.

#include <string_view>

#include "database/impls/sql/realms_statements.hpp"

namespace sentrel::database::sql_store::question_marks {

struct RealmStatements : sql_store::RealmStatements {
    static constexpr std::string_view update_realm_row =
        "UPDATE realm\nSET auth_params = ?, cookie_max_age_seconds = ?, max_stale_age_seconds = ?, "
        "certificate_max_age_seconds = ?\nWHERE id = ?";
};

}  // namespace sentrel::database::sql_store::question_marks
