#pragma once
// The credential schema's start-up: the dialect's numbered steps bring the schema to this
// server's version (sql/schema_version.hpp), then an empty store gets its first-start seeding.
// The steps run under the schema lock, so instances that start together never run them at once;
// the seeding comes after the lock is given back, so that it never writes a table that another
// instance is still altering (on MySQL, a fresh store's tables are converted to another
// collation, and the seeding's transaction and the conversion could each wait for the other's
// tables).

#include <cstdint>
#include <expected>

#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/password_floor.hpp"
#include "sql/schema_version.hpp"

namespace sentrel::database {
namespace sql_store {

// A refused version is the operator's to mend; a failed step is reported as any query.
inline AuthDbError schema_failed(drivers::SqlError error) {
    if (error.code == sql::schema_version_refused) return AuthDbError::Init(std::move(error.message));
    return Sql::failed(std::move(error));
}

// Brings the schema up as `older` allows; answers whether the store holds no realm yet (only
// asked when it may be seeded).
template <class Schema, class Dialect, class Connection>
Result<bool> bring_credential_schema_up(Connection& db, drivers::OlderSchema older) {
    const auto finish = [](Connection& connection) -> std::expected<void, drivers::SqlError> {
        if constexpr (requires { Schema::finish(connection); }) return Schema::finish(connection);
        return {};
    };
    RETURN_IF_ERROR(sql::bring_schema_up<Dialect>(db, "credential", Schema::steps, older, finish), schema_failed);
    if (older != drivers::OlderSchema::Upgrade) return false;
    ASSIGN_OR_RETURN(const std::int64_t realms, Sql::fetch_integer(db, "SELECT COUNT(*) FROM realm"));
    return realms == 0;
}

}  // namespace sql_store

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::open_schema(drivers::OlderSchema older, std::optional<std::uint32_t> seed_floor) {
    using Connection = typename Dialect::Connection;
    // The seeding uses the store's own operations, so no connection is held across it.
    CO_ASSIGN_OR_RETURN(const bool empty,
                        co_await sql_store::Sql::with_connection(pool_, [older](Connection& db) {
                            return sql_store::bring_credential_schema_up<typename Dialect::Schema, Dialect>(db, older);
                        }));
    if (!empty || !seed_floor) co_return std::expected<void, AuthDbError>{};
    co_return co_await initialize_db(*hashing_, *seed_floor);
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::init() {
    return open_schema(drivers::OlderSchema::Upgrade, default_min_password_length);
}

}  // namespace sentrel::database
