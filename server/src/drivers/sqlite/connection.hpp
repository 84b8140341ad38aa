#pragma once
// A thin RAII wrapper over one SQLite connection, shared by the SQLite credential and session
// stores. Every call blocks: use it inside a lease's work only.
//
// Every connection has extended result codes, foreign-key enforcement, a busy time-out and the
// synchronous level of its options; files run in WAL mode. A connection keeps the statements it
// prepared: preparing the same text again hands out the kept statement, reset.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "drivers/core/kept_statements.hpp"
#include "drivers/core/pool_core.hpp"
#include "drivers/core/sql_error.hpp"
#include "drivers/sqlite/statement.hpp"
#include "drivers/sqlite/url.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sentrel::drivers {

struct LockWait;

class SqliteConnection : public PoolConnection {
public:
    static std::expected<std::unique_ptr<SqliteConnection>, SqlError> open(const SqliteConnectOptions& options);
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // One statement; text after it other than white space and ";" is refused. Statements must
    // not outlive their connection.
    std::expected<SqliteStatement, SqlError> prepare(std::string_view sql);
    // Runs statement text without parameters (one or more statements).
    std::expected<void, SqlError> execute(std::string_view sql);

    // Writes a consistent copy of this connection's database over the database of `target`
    // (SQLite's online backup), while other connections go on reading and writing; the copy
    // keeps no write-ahead log, so it is one self-contained file. Defined in backup.cpp.
    std::expected<void, SqlError> copy_into(SqliteConnection& target);

    // Inside a transaction that BEGIN opened and nothing ended yet.
    bool in_transaction() const noexcept;
    // A transaction was left open by an earlier user.
    bool is_broken() const noexcept override;
    // Not broken, the database file is still the one at its path, and a trivial query runs.
    bool is_alive() noexcept override;
    // Frees the page cache and truncates the write-ahead log, unless that would wait.
    void release_memory() noexcept override;

    // Runs `work(*this)` unless it has to wait for a lock: then its result is dropped and nullopt
    // returned, and read-only work can run again where waiting is allowed.
    template <class F>
    std::optional<std::invoke_result_t<F&, SqliteConnection&>> without_waiting(F& work);

private:
    friend class SqliteStatement;
    SqliteConnection(sqlite3* db, std::chrono::milliseconds busy_timeout);
    // Sets a busy handler that records the wait in `*waited` and refuses it.
    void refuse_waits(bool* waited) noexcept;
    // Lock waits last the busy time-out, until the operation's deadline at the latest.
    void allow_waits() noexcept;
    // Puts the file in write-ahead-log mode, waiting out another opener's switch.
    std::expected<void, SqlError> switch_to_wal();
    std::expected<sqlite3_stmt*, SqlError> compile(std::string_view sql);
    // The error of the last call; a full disk makes the next write truncate the log first.
    SqlError failure() noexcept;
    // After a write failed for a full disk the log may fill most of the volume: a truncating
    // checkpoint before the next write (outside a transaction) gives that space back once the
    // file can take the log's pages, so the store recovers by itself when space is freed.
    void before_write() noexcept;
    void truncate_log() noexcept;

    static void finalize(sqlite3_stmt* statement) noexcept;

    struct LockWaitDelete {
        void operator()(LockWait* wait) const noexcept;
    };

    sqlite3* db_;
    // The busy handler's state, at a fixed address.
    std::unique_ptr<LockWait, LockWaitDelete> lock_wait_;
    bool log_truncation_due_ = false;
    // Enough for every fixed statement of a store.
    KeptStatements<sqlite3_stmt*, &SqliteConnection::finalize> kept_{64};
};

template <class F>
std::optional<std::invoke_result_t<F&, SqliteConnection&>> SqliteConnection::without_waiting(F& work) {
    bool waited = false;
    refuse_waits(&waited);
    struct Restore {
        SqliteConnection& connection;
        ~Restore() { connection.allow_waits(); }
    } restore{*this};
    auto result = work(*this);
    if (waited) return std::nullopt;
    return result;
}

}  // namespace sentrel::drivers

