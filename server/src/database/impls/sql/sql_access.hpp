#pragma once
// The credential stores on the shared SQL access layer: every driver failure is reported as
// AuthDbError::Query with the driver's text.

#include <string>
#include <utility>

#include "database/errors.hpp"
#include "drivers/core/sql_error.hpp"
#include "sql/access.hpp"

namespace sentrel::database::sql_store {

struct CredentialFailures {
    using Error = AuthDbError;
    static AuthDbError failed(drivers::SqlError error) { return AuthDbError::Query(std::move(error.message)); }
};

using Sql = sql::Access<CredentialFailures>;
template <class T>
using Result = Sql::Result<T>;
using sql::Into;
using sql::Json;

}  // namespace sentrel::database::sql_store
