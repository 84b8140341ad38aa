// SqliteConnection::copy_into: SQLite's online backup, one step for every page.

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "drivers/sqlite/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {

std::expected<void, SqlError> SqliteConnection::copy_into(SqliteConnection& target) {
    sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
    if (backup == nullptr) return std::unexpected(target.failure());
    // One step copies every page inside one read transaction, so the copy is of one moment. A
    // writer that holds the lock of a rollback journal keeps it busy; WAL readers never are.
    int stepped = SQLITE_OK;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        stepped = sqlite3_backup_step(backup, -1);
        if (stepped == SQLITE_BUSY || stepped == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } while ((stepped == SQLITE_BUSY || stepped == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) {
        return std::unexpected(SqlError{stepped, fmt::format("the copy stopped: {}", sqlite3_errstr(stepped))});
    }
    if (finished != SQLITE_OK) return std::unexpected(target.failure());
    // The copied header asks for the source's WAL mode; the copy is one file.
    return target.execute("PRAGMA journal_mode = DELETE");
}

}  // namespace sentrel::drivers
