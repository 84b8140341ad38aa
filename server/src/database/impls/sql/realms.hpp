#pragma once
// Realms: one row of `realm` each, its parameters as the dialect's JSON column.

#include <fmt/format.h>

#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sql/updates.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::database {
namespace sql_store {

template <class Dialect>
Result<Realm> realm_from_row(const typename Dialect::Row& row) {
    ASSIGN_OR_RETURN(auto params, Dialect::read_auth_params(row, 1));
    Realm realm;
    realm.auth_params = std::move(params);
    RETURN_IF_ERROR(row.read(Into{0, realm.id}, Into{2, realm.session_max_age_seconds},
                             Into{3, realm.session_max_stale_age_seconds}, Into{4, realm.certificate_max_age_seconds}));
    return realm;
}

}  // namespace sql_store

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_realm(const Realm& realm) {
    using Statements = typename Dialect::RealmStatements;
    using sql_store::Json;
    co_return co_await sql_store::Sql::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return sql_store::Sql::insert_unique(
            db, AuthDbError::Conflict(fmt::format("realm '{}' already exists", realm.id)), Statements::insert_realm,
            std::string_view(realm.id), Json{auth_params_json(realm.auth_params)}, realm.session_max_age_seconds,
            realm.session_max_stale_age_seconds, realm.certificate_max_age_seconds);
    });
}

template <class Dialect>
DbTask<std::optional<Realm>> SqlDatabase<Dialect>::get_realm(std::string_view realm_id) {
    using Statements = typename Dialect::RealmStatements;
    co_return co_await sql_store::Sql::fetch_optional_alone(pool_, Statements::select_realm,
                                                            sql_store::realm_from_row<Dialect>, realm_id);
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::update_realm(const Realm& realm) {
    using Statements = typename Dialect::RealmStatements;
    using sql_store::Json;
    co_return co_await sql_store::Sql::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return sql_store::execute_update<Dialect>(
            db, Statements::update_realm_row,
            std::forward_as_tuple(Json{auth_params_json(realm.auth_params)}, realm.session_max_age_seconds,
                                  realm.session_max_stale_age_seconds, realm.certificate_max_age_seconds),
            std::forward_as_tuple(std::string_view(realm.id)));
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_realm(std::string_view realm_id) {
    using Statements = typename Dialect::RealmStatements;
    co_return co_await sql_store::Sql::with_connection(
        pool_, [&](typename Dialect::Connection& db) -> sql_store::Result<void> {
            const auto remove = [&] { return sql_store::Sql::execute(db, Statements::delete_realm_row, realm_id); };
            // The administration realm takes every super administrator's link and login with it.
            if (realm_id == sentrel_client::models::admin_realm_id) return sql_store::write_admins<Dialect>(db, remove);
            return remove();
        });
}

template <class Dialect>
DbTask<std::vector<Realm>> SqlDatabase<Dialect>::list_realms() {
    using Statements = typename Dialect::RealmStatements;
    co_return co_await sql_store::Sql::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_all(db, Statements::select_all_realms, sql_store::realm_from_row<Dialect>);
    });
}

}  // namespace sentrel::database
