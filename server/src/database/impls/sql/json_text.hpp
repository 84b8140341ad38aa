#pragma once
// JSON columns kept as plain text, as the SQLite and MySQL stores keep them.

#include <string>

#include "database/impls/sql/sql_access.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database::sql_store {

template <class Row>
Result<RealmAuthParams> auth_params_in_text(const Row& row, int column) {
    std::string auth_params;
    RETURN_IF_ERROR(row.read(Into{column, auth_params}));
    return parse_auth_params(auth_params);
}

}  // namespace sentrel::database::sql_store
