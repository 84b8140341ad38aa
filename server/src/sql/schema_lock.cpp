#include "sql/schema_lock.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "drivers/mysql/connection.hpp"
#include "drivers/postgres/connection.hpp"
#include "drivers/sqlite/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::sql {
namespace {

// Any number the server's own tables do not use: the advisory lock's key within the database.
constexpr std::int64_t postgres_schema_lock_key = 0x73656e7472656c;  // "sentrel"

template <class Connection>
std::expected<std::int64_t, drivers::SqlError> select_integer(Connection& db, std::string_view sql) {
    ASSIGN_OR_RETURN(auto statement, db.prepare(sql));
    ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) return std::unexpected(drivers::SqlError{0, fmt::format("`{}` answered no row", sql)});
    return statement.column_int64(0);
}

drivers::SqlError lock_timed_out() {
    return drivers::SqlError{0, fmt::format("another instance held the schema lock for more than {} s",
                                   schema_lock_wait.count())};
}

}  // namespace

std::expected<void, drivers::SqlError> lock_schema(drivers::SqliteConnection& db) { return db.execute("BEGIN IMMEDIATE"); }

std::expected<void, drivers::SqlError> unlock_schema(drivers::SqliteConnection& db, bool keep) {
    return db.execute(keep ? "COMMIT" : "ROLLBACK");
}

std::expected<void, drivers::SqlError> lock_schema(drivers::PostgresConnection& db) {
    RETURN_IF_ERROR(db.execute(fmt::format("SET lock_timeout = '{}s'", schema_lock_wait.count())));
    auto locked = db.execute(fmt::format("SELECT pg_advisory_lock({})", postgres_schema_lock_key));
    auto reset = db.execute("RESET lock_timeout");
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!reset) return std::unexpected(std::move(reset.error()));
    return {};
}

std::expected<void, drivers::SqlError> unlock_schema(drivers::PostgresConnection& db, bool) {
    RETURN_IF_ERROR(db.execute(fmt::format("SELECT pg_advisory_unlock({})", postgres_schema_lock_key)));
    return {};
}

// Lock names are at most 64 characters: the database's name goes in as its digest.
constexpr std::string_view mysql_schema_lock_name = "CONCAT('sentrel.schema.', SHA1(DATABASE()))";

std::expected<void, drivers::SqlError> lock_schema(drivers::MySqlConnection& db) {
    // GET_LOCK answers 1 when it holds the lock, 0 after the time-out and NULL on an error.
    ASSIGN_OR_RETURN(const std::int64_t locked,
                     select_integer(db, fmt::format("SELECT COALESCE(GET_LOCK({}, {}), 0)", mysql_schema_lock_name,
                                                    schema_lock_wait.count())));
    if (locked != 1) return std::unexpected(lock_timed_out());
    return {};
}

std::expected<void, drivers::SqlError> unlock_schema(drivers::MySqlConnection& db, bool) {
    RETURN_IF_ERROR(
        select_integer(db, fmt::format("SELECT COALESCE(RELEASE_LOCK({}), 0)", mysql_schema_lock_name)));
    return {};
}

}  // namespace sentrel::sql
