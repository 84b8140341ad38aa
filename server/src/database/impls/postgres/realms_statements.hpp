#pragma once
// The statements of the realms on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct RealmStatements {
    static constexpr std::string_view insert_realm =
        "\n    INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, "
        "certificate_max_age_seconds)\n    VALUES ($1, $2, $3, $4, $5)\n";
    static constexpr std::string_view select_realm =
        "\n    SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
        "    FROM realm\n    WHERE id = $1\n";
    static constexpr std::string_view update_realm_row =
        "\n    UPDATE realm\n    SET auth_params = $2, cookie_max_age_seconds = $3, max_stale_age_seconds = $4, "
        "certificate_max_age_seconds = $5\n    WHERE id = $1\n";
    static constexpr std::string_view delete_realm_row = "DELETE FROM realm WHERE id = $1";
    static constexpr std::string_view select_all_realms =
        "\n    SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
        "    FROM realm\n    ORDER BY id\n";
};

}  // namespace sentrel::database::postgres_store
