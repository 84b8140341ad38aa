#pragma once
// SQLSTATE codes of PostgreSQL server errors, and the ones the driver acts on.

#include <string_view>

#include "drivers/core/sql_error.hpp"

namespace sentrel::drivers {

// The SQLSTATE of a server error as SqlError::code carries it (its five characters in base 36).
int sqlstate_code(std::string_view sqlstate);

// A prepared statement whose result columns a schema change altered ("cached plan must not
// change result type"); the SQLSTATE is that of any unsupported feature, so it is retried once.
bool is_cached_plan_changed(const SqlError& error);

}  // namespace sentrel::drivers
