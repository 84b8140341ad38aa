#pragma once
// The statements of the realms, in the text every backend takes ("?" placeholders, which the
// PostgreSQL driver numbers).

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sql/placeholder_list.hpp"

namespace sentrel::database::sql_store {

struct RealmStatements {
    static constexpr std::string_view insert_realm =
        "INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, "
        "certificate_max_age_seconds)\nVALUES (?, ?, ?, ?, ?)";
    static constexpr std::string_view select_realm =
        "SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
        "FROM realm\nWHERE id = ?";
    // The rows of select_realm for `ids` ids (at least one).
    static std::string select_realms(std::size_t ids) {
        constexpr std::string_view one_id = "= ?";
        static_assert(select_realm.ends_with(one_id));
        return fmt::format("{}IN ({})", select_realm.substr(0, select_realm.size() - one_id.size()),
                           sql::question_marks(ids));
    }
    static constexpr std::string_view delete_realm_row = "DELETE FROM realm WHERE id = ?";
    static constexpr std::string_view select_all_realms =
        "SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
        "FROM realm\nORDER BY id";
};

}  // namespace sentrel::database::sql_store
