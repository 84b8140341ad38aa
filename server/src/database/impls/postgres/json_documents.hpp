#pragma once
// The JSONB columns of the PostgreSQL credential store: read as JSON documents, then converted
// into records (the conversion's error texts carry no position).

#include <expected>
#include <string_view>

#include "database/errors.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/stored_json.hpp"
#include "drivers/postgres/connection.hpp"

namespace sentrel::database::postgres_store {

std::expected<RealmAuthParams, AuthDbError> auth_params_from_document(std::string_view json);
std::expected<DigitalCredentials, AuthDbError> digital_credentials_from_document(std::string_view json);

// The realm parameters of a JSONB column; NULL converts as the document "null".
sql_store::Result<RealmAuthParams> auth_params_in_document(
    const sql_store::Sql::RowOf<drivers::PostgresConnection>& row, int column);

}  // namespace sentrel::database::postgres_store
