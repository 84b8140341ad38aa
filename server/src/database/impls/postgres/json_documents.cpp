/*
 * Turns JSON text from PostgreSQL columns into realm auth parameters or digital credentials. Both
 * conversions go through one template, which reports bad JSON and a wrong shape alike as an
 * AuthDbError that starts with the caller's text.
 */
#include "database/impls/postgres/json_documents.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sentrel_client/codec/json.hpp"

namespace sentrel::database::postgres_store {
namespace {

template <class T>
std::expected<T, AuthDbError> from_document(std::string_view json, std::string_view failure) {
    // The false turns exceptions off, so bad text gives a discarded value, tested next.
    const auto document = nlohmann::json::parse(json, nullptr, false);
    std::expected<T, std::string> value = document.is_discarded()
                                              ? std::expected<T, std::string>(std::unexpected("not a JSON document"))
                                              : sentrel_client::codec::read_json_value<T>(document);
    if (!value) return std::unexpected(AuthDbError::Unexpected(fmt::format("{}: {}", failure, value.error())));
    return std::move(*value);
}

}  // namespace

std::expected<RealmAuthParams, AuthDbError> auth_params_from_document(std::string_view json) {
    return from_document<RealmAuthParams>(json, "Failed to deserialize auth_params");
}

std::expected<DigitalCredentials, AuthDbError> digital_credentials_from_document(std::string_view json) {
    return from_document<DigitalCredentials>(json, "Failed to deserialize digital_credentials");
}

sql_store::Result<RealmAuthParams> auth_params_in_document(
    const sql_store::Sql::RowOf<drivers::PostgresConnection>& row, int column) {
    ASSIGN_OR_RETURN(const auto auth_params, row.json(column));
    // A NULL column is parsed as the JSON value null, so it takes the same path as a stored null.
    return auth_params_from_document(auth_params.value_or("null"));
}

}  // namespace sentrel::database::postgres_store
