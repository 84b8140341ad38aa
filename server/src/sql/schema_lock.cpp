#include "sql/schema_lock.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "drivers/mysql/connection.hpp"
#include "drivers/postgres/connection.hpp"
#include "drivers/sqlite/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sql/dialects/mysql.hpp"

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

// Instances that start together insert the same rows at once, and InnoDB may still end such an
// insert as a deadlock when a third process joins in; the insert changes nothing that another
// left, so it runs again.
std::expected<void, drivers::SqlError> execute_past_deadlocks(drivers::MySqlConnection& db, std::string_view sql) {
    constexpr int attempts = 10;
    auto done = db.execute(sql);
    for (int attempt = 1; attempt < attempts && !done && done.error().code == dialects::MySql::deadlock_code; ++attempt) {
        done = db.execute(sql);
    }
    return done;
}

drivers::SqlError lock_timed_out() {
    return drivers::SqlError{0, fmt::format("another instance held the schema lock for more than {} s",
                                   schema_lock_wait.count())};
}

}  // namespace

HeldSchemaLock::HeldSchemaLock() = default;
HeldSchemaLock::HeldSchemaLock(std::unique_ptr<drivers::MySqlConnection> holder) : holder_(std::move(holder)) {}
HeldSchemaLock::HeldSchemaLock(HeldSchemaLock&&) noexcept = default;
HeldSchemaLock& HeldSchemaLock::operator=(HeldSchemaLock&&) noexcept = default;
HeldSchemaLock::~HeldSchemaLock() = default;

std::expected<HeldSchemaLock, drivers::SqlError> lock_schema(drivers::SqliteConnection& db) {
    RETURN_IF_ERROR(db.execute("BEGIN IMMEDIATE"));
    return HeldSchemaLock();
}

std::expected<void, drivers::SqlError> unlock_schema(drivers::SqliteConnection& db, HeldSchemaLock&, bool keep) {
    return db.execute(keep ? "COMMIT" : "ROLLBACK");
}

std::expected<HeldSchemaLock, drivers::SqlError> lock_schema(drivers::PostgresConnection& db) {
    RETURN_IF_ERROR(db.execute(fmt::format("SET lock_timeout = '{}s'", schema_lock_wait.count())));
    auto locked = db.execute(fmt::format("SELECT pg_advisory_lock({})", postgres_schema_lock_key));
    auto reset = db.execute("RESET lock_timeout");
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!reset) return std::unexpected(std::move(reset.error()));
    return HeldSchemaLock();
}

std::expected<void, drivers::SqlError> unlock_schema(drivers::PostgresConnection& db, HeldSchemaLock&, bool) {
    RETURN_IF_ERROR(db.execute(fmt::format("SELECT pg_advisory_unlock({})", postgres_schema_lock_key)));
    return {};
}

// The DDL of the steps commits whatever transaction its connection has open, so the row lock is
// held by a transaction of a connection of its own, until the steps are done.
std::expected<HeldSchemaLock, drivers::SqlError> lock_schema(drivers::MySqlConnection& db) {
    using dialects::MySql;
    ASSIGN_OR_RETURN(auto holder, db.open_another());
    // The holder idles while the steps run: a server that closes idle connections soon must not
    // end its transaction.
    RETURN_IF_ERROR(holder->execute(fmt::format("SET SESSION innodb_lock_wait_timeout = {}, wait_timeout = 3600",
                                                schema_lock_wait.count())));
    const auto timed_out_or = [](drivers::SqlError error) {
        return error.code == MySql::lock_wait_timeout_code ? lock_timed_out() : std::move(error);
    };
    // A table that exists is not made again: CREATE TABLE would wait for the transactions that
    // hold its rows.
    ASSIGN_OR_RETURN(const std::int64_t tables, select_integer(*holder, MySql::count_lock_tables));
    if (tables == 0) {
        RETURN_IF_ERROR(holder->execute(MySql::create_lock_table));
        for (const std::string_view add_row : {MySql::add_admin_writes_lock_row, MySql::add_schema_lock_row}) {
            RETURN_IF_ERROR(execute_past_deadlocks(*holder, add_row), timed_out_or);
        }
    }
    // The row may be missing from a table made by hand, or by another process that has not added
    // its rows yet. It is added outside the transaction, which then locks it anew: two locking
    // reads of a missing row each hold its gap, and their inserts would deadlock.
    for (bool added = false;; added = true) {
        RETURN_IF_ERROR(holder->execute(MySql::begin_transaction));
        ASSIGN_OR_RETURN(const std::int64_t locked,
                         select_integer(*holder, "SELECT COUNT(*) FROM sentrel_locks WHERE name = 'schema' FOR UPDATE"),
                         timed_out_or);
        if (locked == 1) return HeldSchemaLock(std::move(holder));
        RETURN_IF_ERROR(holder->execute("ROLLBACK"));
        if (added) return std::unexpected(drivers::SqlError{0, "the schema lock's row of sentrel_locks could not be added"});
        RETURN_IF_ERROR(execute_past_deadlocks(*holder, MySql::add_schema_lock_row), timed_out_or);
    }
}

// Closing the holder ends its transaction in any case: a holder that the server closed anyway
// has released the row already, and the steps stand.
std::expected<void, drivers::SqlError> unlock_schema(drivers::MySqlConnection&, HeldSchemaLock& lock, bool) {
    (void)lock.holder()->execute("COMMIT");
    return {};
}

}  // namespace sentrel::sql
