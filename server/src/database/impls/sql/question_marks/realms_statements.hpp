#pragma once
// The statements of the realms, in the text that SQLite and MySQL share.

#include <string_view>

namespace sentrel::database::sql_store::question_marks {

struct RealmStatements {
    static constexpr std::string_view insert_realm =
        "INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, "
        "certificate_max_age_seconds)\nVALUES (?, ?, ?, ?, ?)";
    static constexpr std::string_view select_realm =
        "SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
        "FROM realm\nWHERE id = ?";
    static constexpr std::string_view update_realm_row =
        "UPDATE realm\nSET auth_params = ?, cookie_max_age_seconds = ?, max_stale_age_seconds = ?, "
        "certificate_max_age_seconds = ?\nWHERE id = ?";
    static constexpr std::string_view delete_realm_row = "DELETE FROM realm WHERE id = ?";
    static constexpr std::string_view select_all_realms =
        "SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
        "FROM realm\nORDER BY id";
};

}  // namespace sentrel::database::sql_store::question_marks
