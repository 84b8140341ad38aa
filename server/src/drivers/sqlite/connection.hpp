#pragma once
// Thin RAII wrappers over one SQLite connection and its prepared statements, shared by the SQLite
// credential and session stores. Every call blocks: use them inside a lease's work only.
//
// Every connection has extended result codes, foreign-key enforcement, a busy time-out and the
// synchronous level of its options; files run in WAL mode. A connection keeps the statements it
// prepared: preparing the same text again hands out the kept statement, reset.
// Parameters are bound in order (`?` placeholders); a failed bind is reported by the next step.
// Column reads check the stored type: NULL or another type is an error naming the column.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "drivers/core/kept_statements.hpp"
#include "drivers/core/pool_core.hpp"
#include "drivers/core/sql_error.hpp"
#include "drivers/sqlite/url.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sentrel::drivers {

class SqliteConnection;
struct LockWait;

class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    ~SqliteStatement();

    SqliteStatement& bind_text(std::string_view value);
    SqliteStatement& bind_int64(std::int64_t value);
    SqliteStatement& bind_blob(std::span<const std::uint8_t> value);
    SqliteStatement& bind_null();

    // Advances to the next row: true when a row is there, false when the statement is done.
    std::expected<bool, SqlError> step();
    // Steps until the statement is done, skipping any rows.
    std::expected<void, SqlError> execute();
    // Rows changed by the connection's last INSERT, UPDATE or DELETE.
    std::int64_t affected_rows() const;

    bool column_is_null(int column) const;
    std::expected<std::string, SqlError> column_text(int column) const;
    std::expected<std::int64_t, SqlError> column_int64(int column) const;
    std::expected<std::vector<std::uint8_t>, SqlError> column_blob(int column) const;

    // A PRIMARY KEY or UNIQUE constraint refused the row.
    static bool is_unique_violation(const SqlError& error);

private:
    friend class SqliteConnection;
    // `kept` is the connection's flag of a kept statement, cleared when this handle is done with
    // it; a statement without one is finalized instead.
    SqliteStatement(SqliteConnection& connection, sqlite3* db, sqlite3_stmt* statement, bool* kept = nullptr)
        : connection_(&connection), db_(db), statement_(statement), kept_in_use_(kept) {}
    void release() noexcept;

    void record_bind(int result);
    std::expected<void, SqlError> check_column(int column, int wanted_type) const;

    SqliteConnection* connection_;
    sqlite3* db_;
    sqlite3_stmt* statement_;
    bool* kept_in_use_;
    int next_parameter_ = 1;
    std::optional<SqlError> bind_error_;
};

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
