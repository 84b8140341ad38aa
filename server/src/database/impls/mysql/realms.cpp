// Realms: one row of `realm` each, its parameters as JSON text.

#include <fmt/format.h>

#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"
#include "database/stored_json.hpp"

namespace sentrel {
namespace {

using namespace mysql_store;

// The cookie_max_age_seconds and max_stale_age_seconds columns hold the realm's
// session_max_age_seconds and session_max_stale_age_seconds.
constexpr std::string_view insert_realm =
    "INSERT INTO realm (id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, "
    "certificate_max_age_seconds)\nVALUES (?, ?, ?, ?, ?)";
// This column list and the one in select_all_realms must stay the same and in this order, because
// realm_from_row reads both by position.
constexpr std::string_view select_realm =
    "SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
    "FROM realm\nWHERE id = ?";
constexpr std::string_view update_realm_row =
    "UPDATE realm\nSET auth_params = ?, cookie_max_age_seconds = ?, max_stale_age_seconds = ?, "
    "certificate_max_age_seconds = ?\nWHERE id = ?";
// The foreign keys in the schema cascade, so this also removes the realm's userpass rows and its
// admin_realms links.
constexpr std::string_view delete_realm_row = "DELETE FROM realm WHERE id = ?";
constexpr std::string_view select_all_realms =
    "SELECT id, auth_params, cookie_max_age_seconds, max_stale_age_seconds, certificate_max_age_seconds\n"
    "FROM realm\nORDER BY id";

// Column 1 is read and parsed first, so bad JSON ends the conversion before a Realm is built. The
// other columns, 0 and 2 to 4, then go straight into the realm's fields.
Result<Realm> realm_from_row(const MySqlRow& row) {
    std::string auth_params;
    if (auto read = row.read(Into{1, auth_params}); !read) return std::unexpected(read.error());
    auto params = parse_auth_params(auth_params);
    if (!params) return std::unexpected(std::move(params.error()));
    Realm realm;
    realm.auth_params = std::move(*params);
    auto read = row.read(Into{0, realm.id}, Into{2, realm.session_max_age_seconds},
                         Into{3, realm.session_max_stale_age_seconds}, Into{4, realm.certificate_max_age_seconds});
    if (!read) return std::unexpected(read.error());
    return realm;
}

}  // namespace

// A plain INSERT, unlike the upsert of the Kubernetes roles: an id that is already stored hits the
// primary key and its row is kept as it was.
template <>
DbTask<void> MySqlDatabase::create_realm(const Realm& realm) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) {
        // The JSON text is a temporary that lasts until the end of this full expression, long
        // enough for the call. Moving the view into a named variable would leave it dangling.
        return insert_unique(db, fmt::format("realm '{}' already exists", realm.id), insert_realm,
                             std::string_view(realm.id), std::string_view(auth_params_json(realm.auth_params)),
                             realm.session_max_age_seconds, realm.session_max_stale_age_seconds,
                             realm.certificate_max_age_seconds);
    });
}

// An id without a row is an empty optional, not an error; a row that cannot be converted is an
// error.
template <>
DbTask<std::optional<Realm>> MySqlDatabase::get_realm(std::string_view realm_id) {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return fetch_optional(db, select_realm, realm_from_row, realm_id); });
}

template <>
DbTask<void> MySqlDatabase::update_realm(const Realm& realm) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) {
        // The id is bound last because its placeholder stands in the WHERE clause, after the four
        // SET values. An unknown id matches no row, and none is inserted.
        return execute(db, update_realm_row, std::string_view(auth_params_json(realm.auth_params)),
                       realm.session_max_age_seconds, realm.session_max_stale_age_seconds,
                       realm.certificate_max_age_seconds, std::string_view(realm.id));
    });
}

template <>
DbTask<void> MySqlDatabase::delete_realm(std::string_view realm_id) {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return execute(db, delete_realm_row, realm_id); });
}

// One row that realm_from_row rejects is an error from the converter, not a realm with default
// values.
template <>
DbTask<std::vector<Realm>> MySqlDatabase::list_realms() {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return fetch_all(db, select_all_realms, realm_from_row); });
}

}  // namespace sentrel
