#pragma once
// The statements of the realms that PostgreSQL writes apart: its update numbers the keys of the
// row first.

#include <string_view>

#include "database/impls/sql/realms_statements.hpp"

namespace sentrel::database::postgres_store {

struct RealmStatements : sql_store::RealmStatements {
    static constexpr std::string_view update_realm_row =
        "\n    UPDATE realm\n    SET auth_params = $2, cookie_max_age_seconds = $3, max_stale_age_seconds = $4, "
        "certificate_max_age_seconds = $5\n    WHERE id = $1\n";
};

}  // namespace sentrel::database::postgres_store
