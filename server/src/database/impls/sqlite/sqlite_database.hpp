#pragma once
// The credential store on SQLite: the shared SQL store over the SQLite dialect.
// The operations specialised here have SQLite logic of their own.

#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sqlite/sqlite_dialect.hpp"

namespace sentrel {

using SqliteDatabase = SqlDatabase<SqliteDialect>;

template <>
DbTask<void> SqliteDatabase::init();
template <>
DbTask<void> SqliteDatabase::create_admin(const Admin& admin);
template <>
DbTask<std::optional<Admin>> SqliteDatabase::get_admin(std::string_view admin_id);
template <>
DbTask<void> SqliteDatabase::update_admin(const Admin& admin);
template <>
DbTask<void> SqliteDatabase::delete_admin(std::string_view admin_id);
template <>
DbTask<std::vector<Admin>> SqliteDatabase::list_admins();
template <>
DbTask<std::vector<Admin>> SqliteDatabase::find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value);
template <>
DbTask<std::optional<std::string>> SqliteDatabase::consume_secret_id(std::string_view role_name,
                                                                     ByteView secret_id_hash);

extern template class SqlDatabase<SqliteDialect>;

}  // namespace sentrel
