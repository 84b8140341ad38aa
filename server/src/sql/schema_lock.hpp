#pragma once
// Schema creation serialised across the processes that share one database: instances started
// together on a fresh store would otherwise run the same DDL at once and one of them fail
// (PostgreSQL's catalogue refuses the second CREATE TABLE of a name, a column is added twice).
// The lock is taken on the connection that runs the steps, and its wait is bounded:
//   SQLite      an immediate transaction around the steps (the busy time-out bounds the wait);
//   PostgreSQL  a session advisory lock of the database, under a lock time-out;
//   MySQL       a row of the database's lock table, locked by a transaction of a second
//               connection (DDL commits the transaction of its own), under a lock wait time-out.
// Whoever comes second finds the schema made and its steps change nothing.

#include <chrono>
#include <expected>
#include <memory>
#include <type_traits>

#include "drivers/core/sql_error.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
class SqliteConnection;
class PostgresConnection;
class MySqlConnection;
}  // namespace sentrel::drivers

namespace sentrel::sql {

// The longest wait for another instance's schema creation.
inline constexpr std::chrono::seconds schema_lock_wait{30};

// What holds the lock beside the connection that runs the steps: on MySQL, the second connection.
class HeldSchemaLock {
public:
    HeldSchemaLock();
    explicit HeldSchemaLock(std::unique_ptr<drivers::MySqlConnection> holder);
    HeldSchemaLock(HeldSchemaLock&&) noexcept;
    HeldSchemaLock& operator=(HeldSchemaLock&&) noexcept;
    ~HeldSchemaLock();

    drivers::MySqlConnection* holder() const { return holder_.get(); }

private:
    std::unique_ptr<drivers::MySqlConnection> holder_;
};

std::expected<HeldSchemaLock, drivers::SqlError> lock_schema(drivers::SqliteConnection& db);
std::expected<HeldSchemaLock, drivers::SqlError> lock_schema(drivers::PostgresConnection& db);
std::expected<HeldSchemaLock, drivers::SqlError> lock_schema(drivers::MySqlConnection& db);
// Ends the lock; on SQLite `keep` commits the steps' changes, otherwise they are undone.
std::expected<void, drivers::SqlError> unlock_schema(drivers::SqliteConnection& db, HeldSchemaLock& lock, bool keep);
std::expected<void, drivers::SqlError> unlock_schema(drivers::PostgresConnection& db, HeldSchemaLock& lock, bool keep);
std::expected<void, drivers::SqlError> unlock_schema(drivers::MySqlConnection& db, HeldSchemaLock& lock, bool keep);

// Runs `steps()` (a std::expected) under the lock; a failure to lock or unlock is `failure(error)`.
template <class Connection, class Steps, class Failure>
std::invoke_result_t<Steps&> with_schema_lock(Connection& db, Steps&& steps, Failure&& failure) {
    ASSIGN_OR_RETURN(HeldSchemaLock lock, lock_schema(db), failure);
    std::invoke_result_t<Steps&> result = steps();
    auto unlocked = unlock_schema(db, lock, result.has_value());
    if (result && !unlocked) return std::unexpected(failure(std::move(unlocked.error())));
    return result;
}

}  // namespace sentrel::sql
