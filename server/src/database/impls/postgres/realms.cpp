// Realms: one row of `realm` each, its parameters as a JSONB document.

#include <fmt/format.h>

#include "database/impls/postgres/json_documents.hpp"
#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/postgres_database.hpp"
#include "database/stored_json.hpp"

namespace sentrel {
namespace {

using namespace postgres_store;

// There is no ON CONFLICT clause, so a duplicate id raises the unique violation that create_realm
// reports as Conflict.
constexpr std::string_view insert_realm =
    "\n    INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, "
    "certificate_max_age_seconds)\n    VALUES ($1, $2, $3, $4, $5)\n";
constexpr std::string_view select_realm =
    "\n    SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
    "    FROM realm\n    WHERE id = $1\n";
// The id is $1 although it comes last in the text, so update_realm can bind its values in the same
// order as create_realm.
constexpr std::string_view update_realm_row =
    "\n    UPDATE realm\n    SET auth_params = $2, cookie_max_age_seconds = $3, max_stale_age_seconds = $4, "
    "certificate_max_age_seconds = $5\n    WHERE id = $1\n";
constexpr std::string_view delete_realm_row = "DELETE FROM realm WHERE id = $1";
// The columns must match those of select_realm in order, since realm_from_row reads the rows of
// both.
constexpr std::string_view select_all_realms =
    "\n    SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
    "    FROM realm\n    ORDER BY id\n";

// Builds a realm in two steps: column 1 goes through the JSON conversion, the others straight into
// their fields. A failure in either step fails the row, and no partly filled realm is returned.
Result<Realm> realm_from_row(const PgRow& row) {
    auto auth_params = row.json(1);
    if (!auth_params) return std::unexpected(std::move(auth_params.error()));
    // A NULL column is passed on as the JSON document "null", which leaves it to the conversion to
    // decide what absent parameters mean.
    auto params = auth_params_from_document(auth_params->value_or("null"));
    if (!params) return std::unexpected(std::move(params.error()));
    Realm realm;
    realm.auth_params = std::move(*params);
    // Index 1 is left out because the parameters were converted above; the indexes follow the
    // select, so cookie_max_age_seconds (2) lands in session_max_age_seconds.
    auto read = row.read(Into{0, realm.id}, Into{2, realm.session_max_age_seconds},
                         Into{3, realm.session_max_stale_age_seconds}, Into{4, realm.certificate_max_age_seconds});
    if (!read) return std::unexpected(read.error());
    return realm;
}

}  // namespace

template <>
DbTask<void> PostgresDatabase::create_realm(const Realm& realm) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        // The text is formatted before the insert runs but used only on a unique violation; other
        // failures stay query errors.
        return insert_unique(db, fmt::format("realm '{}' already exists", realm.id), insert_realm,
                             std::string_view(realm.id), Jsonb{auth_params_json(realm.auth_params)},
                             realm.session_max_age_seconds, realm.session_max_stale_age_seconds,
                             realm.certificate_max_age_seconds);
    });
}

// An unknown id gives an empty optional, while a row that cannot be converted is an error.
template <>
DbTask<std::optional<Realm>> PostgresDatabase::get_realm(std::string_view realm_id) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return fetch_optional(db, select_realm, realm_from_row, realm_id); });
}

// Replaces all parameters and ages of the row rather than merging them. An id without a row
// changes nothing and still succeeds, because execute does not look at the number of rows.
template <>
DbTask<void> PostgresDatabase::update_realm(const Realm& realm) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        return execute(db, update_realm_row, std::string_view(realm.id), Jsonb{auth_params_json(realm.auth_params)},
                       realm.session_max_age_seconds, realm.session_max_stale_age_seconds,
                       realm.certificate_max_age_seconds);
    });
}

template <>
DbTask<void> PostgresDatabase::delete_realm(std::string_view realm_id) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return execute(db, delete_realm_row, realm_id); });
}

// One realm whose parameters do not convert makes the whole call fail, not just its own entry.
template <>
DbTask<std::vector<Realm>> PostgresDatabase::list_realms() {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return fetch_all(db, select_all_realms, realm_from_row); });
}

}  // namespace sentrel
