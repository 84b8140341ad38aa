#pragma once
// The credential store on MySQL: the shared SQL store over the MySQL dialect.
// The operations specialised here have MySQL logic of their own.

#include "database/impls/sql/sql_database.hpp"
#include "database/impls/mysql/mysql_dialect.hpp"

namespace sentrel {

using MySqlDatabase = SqlDatabase<MySqlDialect>;

template <>
DbTask<void> MySqlDatabase::init();
template <>
DbTask<void> MySqlDatabase::create_admin(const Admin& admin);
template <>
DbTask<std::optional<Admin>> MySqlDatabase::get_admin(std::string_view admin_id);
template <>
DbTask<void> MySqlDatabase::update_admin(const Admin& admin);
template <>
DbTask<void> MySqlDatabase::delete_admin(std::string_view admin_id);
template <>
DbTask<std::vector<Admin>> MySqlDatabase::list_admins();
template <>
DbTask<std::vector<Admin>> MySqlDatabase::find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value);
template <>
DbTask<std::optional<std::string>> MySqlDatabase::consume_secret_id(std::string_view role_name,
                                                                    ByteView secret_id_hash);

extern template class SqlDatabase<MySqlDialect>;

}  // namespace sentrel
