#pragma once
// JSON columns kept as plain text, as the SQLite and MySQL stores keep them.

#include <string>

#include "database/impls/sql/sql_access.hpp"
#include "database/stored_json.hpp"

namespace sentrel::sql_store {

template <class Row>
Result<RealmAuthParams> auth_params_in_text(const Row& row, int column) {
    std::string auth_params;
    if (auto read = row.read(Into{column, auth_params}); !read) return std::unexpected(read.error());
    return parse_auth_params(auth_params);
}

}  // namespace sentrel::sql_store
