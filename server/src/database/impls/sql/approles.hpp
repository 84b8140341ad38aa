#pragma once
// AppRole roles and their secret ids. How a role row is read and how a secret id is consumed
// differ between the databases and stay with each of them.

#include <string>
#include <string_view>
#include <vector>

#include "database/impls/sql/sql_database.hpp"
#include "database/stored_json.hpp"

namespace sentrel {

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_approle(const AppRole& role) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return Dialect::execute(db, Statements::upsert_approle, role.name, role.role_id, role.secret_id_ttl_secs,
                                role.token_ttl_secs, role.bind_secret_id, string_list_json(role.token_policies));
    });
}

template <class Dialect>
DbTask<std::optional<AppRole>> SqlDatabase<Dialect>::get_approle_by_role_id(std::string_view role_id) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return Dialect::fetch_optional(db, Statements::select_approle_by_role_id, Dialect::read_approle, role_id);
    });
}

template <class Dialect>
DbTask<std::optional<AppRole>> SqlDatabase<Dialect>::get_approle_by_name(std::string_view name) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return Dialect::fetch_optional(db, Statements::select_approle_by_name, Dialect::read_approle, name);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_approle(std::string_view name) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return Dialect::execute(db, Statements::delete_approle_row, name);
    });
}

template <class Dialect>
DbTask<std::vector<std::string>> SqlDatabase<Dialect>::list_approle_names() {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [](typename Dialect::Connection& db) {
        return Dialect::names_from(db, Statements::select_approle_names);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_secret_id(const AppSecretId& secret_id) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return Dialect::execute(db, Statements::insert_secret_id, secret_id.accessor,
                                ByteView(secret_id.secret_id_hash), secret_id.role_name, secret_id.expiry,
                                secret_id.num_uses_remaining);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::destroy_secret_id(std::string_view role_name, std::string_view accessor) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await Dialect::with_connection(pool_, [&](typename Dialect::Connection& db) {
        return Dialect::execute(db, Statements::delete_role_secret_id, accessor, role_name);
    });
}

}  // namespace sentrel
