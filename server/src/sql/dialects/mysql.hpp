#pragma once
// What every SQL store on MySQL or MariaDB shares: its pool and connection, how a transaction
// begins, and the table of the rows its locks hold.

#include <string_view>

#include "drivers/mysql/pool.hpp"
#include "sql/schema_table.hpp"

namespace sentrel::sql::dialects {

struct MySql {
    using Pool = drivers::MySqlPool;
    using Connection = drivers::MySqlConnection;

    static constexpr std::string_view begin_transaction = "START TRANSACTION";
    // The table of the schema versions (sql/schema_version.hpp); a primary key of MySQL needs a
    // length, so the store's name is a VARCHAR.
    static constexpr SchemaTable schema_table{
        .exists = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                  "table_name = 'sentrel_schema'",
        .create = "CREATE TABLE IF NOT EXISTS sentrel_schema (store VARCHAR(64) NOT NULL PRIMARY KEY, version BIGINT "
                  "NOT NULL) ENGINE=InnoDB",
        .upsert = "INSERT INTO sentrel_schema (store, version) VALUES (?, ?)\n"
                  "ON DUPLICATE KEY UPDATE version = VALUES(version)",
    };

    // The rows that the server's processes lock to take turns (administrator writes, schema
    // creation): rows of a table of the database, which only accounts with rights on it can
    // lock, unlike the server's named locks, which any of its accounts may take.
    static constexpr std::string_view count_lock_tables =
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'sentrel_locks'";
    static constexpr std::string_view create_lock_table =
        "CREATE TABLE IF NOT EXISTS sentrel_locks (name VARBINARY(64) NOT NULL PRIMARY KEY) ENGINE=InnoDB";
    // Outside a transaction: a row that another holds locked keeps these waiting, so they run only
    // where the row was found missing, or inside the transaction that then holds it. One row per
    // statement: two processes inserting both rows in one statement each could each hold one row
    // and wait for the other's gap, which InnoDB ends as a deadlock.
    static constexpr std::string_view add_admin_writes_lock_row =
        "INSERT IGNORE INTO sentrel_locks (name) VALUES ('admin_writes')";
    static constexpr std::string_view add_schema_lock_row = "INSERT IGNORE INTO sentrel_locks (name) VALUES ('schema')";
    // ER_LOCK_WAIT_TIMEOUT: a locking read waited past innodb_lock_wait_timeout.
    static constexpr int lock_wait_timeout_code = 1205;
    // ER_LOCK_DEADLOCK: InnoDB rolled the statement back to break a deadlock; it may run again.
    static constexpr int deadlock_code = 1213;
};

}  // namespace sentrel::sql::dialects
