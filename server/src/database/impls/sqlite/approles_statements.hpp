#pragma once
// The statements of the AppRole roles and their secret ids that SQLite writes apart.

#include <string_view>

#include "database/impls/sql/approles_statements.hpp"

namespace sentrel::database::sqlite_store {

struct AppRoleStatements : sql_store::OnConflictAppRoleStatements {
    // The consuming transaction takes the write lock when it begins, so no row lock is needed.
    static constexpr std::string_view select_live_secret_id =
        "SELECT accessor, num_uses_remaining\nFROM app_secret_ids\n"
        "WHERE role_name = ? AND secret_id_hash = ? AND (expiry = 0 OR expiry > ?)";
};

}  // namespace sentrel::database::sqlite_store
