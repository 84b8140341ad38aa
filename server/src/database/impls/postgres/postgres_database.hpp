#pragma once
// The credential store on PostgreSQL: the shared SQL store over the PostgreSQL dialect. Statements run in autocommit
// mode, except the one transaction of consume_secret_id.
// The operations specialised here have PostgreSQL logic of their own.

#include "database/impls/sql/sql_database.hpp"
#include "database/impls/postgres/postgres_dialect.hpp"

namespace sentrel {

using PostgresDatabase = SqlDatabase<PostgresDialect>;

template <>
DbTask<void> PostgresDatabase::init();
template <>
DbTask<void> PostgresDatabase::create_admin(const Admin& admin);
template <>
DbTask<std::optional<Admin>> PostgresDatabase::get_admin(std::string_view admin_id);
template <>
DbTask<void> PostgresDatabase::update_admin(const Admin& admin);
template <>
DbTask<void> PostgresDatabase::delete_admin(std::string_view admin_id);
template <>
DbTask<std::vector<Admin>> PostgresDatabase::list_admins();
template <>
DbTask<std::vector<Admin>> PostgresDatabase::find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value);
template <>
DbTask<std::optional<std::string>> PostgresDatabase::consume_secret_id(std::string_view role_name,
                                                                       ByteView secret_id_hash);

extern template class SqlDatabase<PostgresDialect>;

}  // namespace sentrel
