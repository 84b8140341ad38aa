#pragma once
// The statements of the AppRole roles that MySQL writes apart.

#include <string_view>

#include "database/impls/sql/approles_statements.hpp"

namespace sentrel::database::mysql_store {

struct AppRoleStatements : sql_store::AppRoleStatements {
    // No upsert: MySQL's ON DUPLICATE KEY UPDATE would update the row of whichever unique key the
    // new row repeats, another role's when it repeats that role's id.
    static constexpr std::string_view update_approle =
        "UPDATE approle_roles SET role_id = ?, secret_id_ttl_secs = ?, token_ttl_secs = ?, bind_secret_id = ?, "
        "token_policies = ? WHERE name = ?";
    static constexpr std::string_view insert_approle =
        "INSERT INTO approle_roles (name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id, token_policies) "
        "VALUES (?, ?, ?, ?, ?, ?)";
};

}  // namespace sentrel::database::mysql_store
