#include "drivers/sqlite/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

SqlError last_error(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    // A lock wait that the operation's deadline cut short.
    if ((code & 0xff) == SQLITE_BUSY && operation_deadline_passed()) {
        return SqlError{code, fmt::format("{}: {}", sqlite3_errmsg(db), operation_timed_out())};
    }
    return SqlError{code, sqlite3_errmsg(db)};
}

}  // namespace

// The busy time-out's wait for a lock, never past the operation's deadline: sleeps that grow from
// 1 ms to 100 ms, as SQLite's own handler sleeps.
struct LockWait {
    std::chrono::milliseconds timeout;
    std::chrono::steady_clock::time_point started;

    static int handle(void* self, int attempt) {
        auto& wait = *static_cast<LockWait*>(self);
        constexpr std::array<int, 12> sleeps_ms{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        const auto now = std::chrono::steady_clock::now();
        if (attempt == 0) wait.started = now;
        auto end = wait.started + wait.timeout;
        if (const auto* deadline = OperationDeadline::current()) end = std::min(end, deadline->end());
        if (now >= end) return 0;
        const auto sleep = std::chrono::milliseconds(sleeps_ms[std::min<std::size_t>(attempt, sleeps_ms.size() - 1)]);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(sleep, end - now));
        return 1;
    }
};

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// Escapes a name for the path of a "file:" URI.
std::string uri_path(std::string_view name) {
    std::string escaped;
    for (const char c : name) {
        if (c == '%' || c == '?' || c == '#') {
            escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// sqlite3_bind_* binds NULL for a null pointer, even with a length of zero.
const char* non_null(const char* data) { return data ? data : ""; }

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(other.connection_),
      db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      kept_in_use_(std::exchange(other.kept_in_use_, nullptr)),
      next_parameter_(other.next_parameter_),
      bind_error_(std::move(other.bind_error_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = other.connection_;
        db_ = other.db_;
        statement_ = std::exchange(other.statement_, nullptr);
        kept_in_use_ = std::exchange(other.kept_in_use_, nullptr);
        next_parameter_ = other.next_parameter_;
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { release(); }

void SqliteStatement::release() noexcept {
    if (!kept_in_use_) {
        sqlite3_finalize(statement_);
        return;
    }
    // Resetting ends the statement's read of the database, which would otherwise hold back
    // checkpoints until its next use.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *kept_in_use_ = false;
}

void SqliteStatement::record_bind(int result) {
    if (result != SQLITE_OK && !bind_error_) {
        bind_error_ = SqlError{result, fmt::format("cannot bind parameter {}: {}", next_parameter_,
                                                   sqlite3_errstr(result))};
    }
    ++next_parameter_;
}

SqliteStatement& SqliteStatement::bind_text(std::string_view value) {
    record_bind(sqlite3_bind_text64(statement_, next_parameter_, non_null(value.data()), value.size(),
                                    SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bind_int64(std::int64_t value) {
    record_bind(sqlite3_bind_int64(statement_, next_parameter_, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(std::span<const std::uint8_t> value) {
    record_bind(sqlite3_bind_blob64(statement_, next_parameter_,
                                    non_null(reinterpret_cast<const char*>(value.data())), value.size(),
                                    SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind_null() {
    record_bind(sqlite3_bind_null(statement_, next_parameter_));
    return *this;
}

std::expected<bool, SqlError> SqliteStatement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    if (sqlite3_stmt_busy(statement_) == 0 && sqlite3_stmt_readonly(statement_) == 0) connection_->before_write();
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        default: return std::unexpected(connection_->failure());
    }
}

std::expected<void, SqlError> SqliteStatement::execute() {
    for (;;) {
        ASSIGN_OR_RETURN(auto row, step());
        if (!row) return {};
    }
}

std::int64_t SqliteStatement::affected_rows() const { return sqlite3_changes64(db_); }

bool SqliteStatement::column_is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::expected<void, SqlError> SqliteStatement::check_column(int column, int wanted_type) const {
    if (column < 0 || column >= sqlite3_column_count(statement_)) {
        return std::unexpected(SqlError{SQLITE_RANGE, fmt::format("no column {} in the result", column)});
    }
    const int type = sqlite3_column_type(statement_, column);
    if (type == wanted_type) return {};
    const char* name = sqlite3_column_name(statement_, column);
    return std::unexpected(SqlError{SQLITE_MISMATCH, fmt::format("column `{}` holds {}, expected {}", name ? name : "?",
                                                                 type_name(type), type_name(wanted_type))});
}

std::expected<std::string, SqlError> SqliteStatement::column_text(int column) const {
    RETURN_IF_ERROR(check_column(column, SQLITE_TEXT));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return std::string(non_null(text), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::expected<std::int64_t, SqlError> SqliteStatement::column_int64(int column) const {
    RETURN_IF_ERROR(check_column(column, SQLITE_INTEGER));
    return sqlite3_column_int64(statement_, column);
}

std::expected<std::vector<std::uint8_t>, SqlError> SqliteStatement::column_blob(int column) const {
    RETURN_IF_ERROR(check_column(column, SQLITE_BLOB));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>{};
}

std::expected<std::unique_ptr<SqliteConnection>, SqlError> SqliteConnection::open(
    const SqliteConnectOptions& options) {
    // Allocation statistics take a process-wide mutex on every allocation, which all database
    // threads then contend for. Only possible before the library first initializes.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    // Connections are used by one thread at a time, so SQLite's own per-connection mutex is not needed.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    std::string filename = options.filename;
    if (options.in_memory) {
        // One named database of the memdb VFS, which every connection of the process shares and
        // which locks like a file: writers wait under the busy time-out (shared-cache table locks
        // would not).
        filename = "file:" + uri_path(options.filename) + "?vfs=memdb";
        flags |= SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        if (options.create_if_missing && !options.read_only) flags |= SQLITE_OPEN_CREATE;
        flags |= options.shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
    }

    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, options.busy_timeout));
    if (opened != SQLITE_OK) {
        return std::unexpected(SqlError{opened, fmt::format("cannot open the database `{}`: {}", options.filename,
                                                            db ? sqlite3_errmsg(db) : sqlite3_errstr(opened))});
    }
    sqlite3_extended_result_codes(db, 1);
    connection->allow_waits();
    RETURN_IF_ERROR(connection->execute("PRAGMA foreign_keys = ON"));
    // Readers then never wait for the writer, and a commit appends to the log instead of
    // rewriting pages through a rollback journal. The mode stays with the file.
    if (!options.in_memory && !options.read_only) {
        RETURN_IF_ERROR(connection->execute("PRAGMA journal_mode = WAL"));
    }
    const bool full = options.synchronous == SqliteConnectOptions::Synchronous::Full;
    RETURN_IF_ERROR(connection->execute(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"));
    RETURN_IF_ERROR(connection->execute(fmt::format("PRAGMA wal_autocheckpoint = {}", options.checkpoint_after_pages)));
    return connection;
}

SqliteConnection::SqliteConnection(sqlite3* db, std::chrono::milliseconds busy_timeout)
    : db_(db), lock_wait_(new LockWait{busy_timeout, {}}) {}

void SqliteConnection::LockWaitDelete::operator()(LockWait* wait) const noexcept { delete wait; }

SqliteConnection::~SqliteConnection() {
    kept_.clear();
    sqlite3_close_v2(db_);
}

std::expected<sqlite3_stmt*, SqlError> SqliteConnection::compile(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail) !=
        SQLITE_OK) {
        return std::unexpected(last_error(db_));
    }
    if (raw == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "the statement text is empty"});
    const std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(raw);
        return std::unexpected(SqlError{SQLITE_MISUSE, "the statement text holds more than one statement"});
    }
    return raw;
}

std::expected<SqliteStatement, SqlError> SqliteConnection::prepare(std::string_view sql) {
    if (auto* kept = kept_.lend(sql)) return SqliteStatement(*this, db_, kept->handle, &kept->in_use);
    ASSIGN_OR_RETURN(sqlite3_stmt* const raw, compile(sql));
    // The same text already in use on this connection (a nested use) gets a statement of its own.
    if (kept_.holds(sql)) return SqliteStatement(*this, db_, raw);
    if (auto* kept = kept_.keep(sql, raw)) return SqliteStatement(*this, db_, raw, &kept->in_use);
    return SqliteStatement(*this, db_, raw);
}

void SqliteConnection::finalize(sqlite3_stmt* statement) noexcept { sqlite3_finalize(statement); }

std::expected<void, SqlError> SqliteConnection::execute(std::string_view sql) {
    const std::string text(sql);
    before_write();
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(failure());
    return {};
}

SqlError SqliteConnection::failure() noexcept {
    SqlError error = last_error(db_);
    if ((error.code & 0xFF) == SQLITE_FULL) log_truncation_due_ = true;
    return error;
}

void SqliteConnection::before_write() noexcept {
    if (log_truncation_due_ && !in_transaction()) truncate_log();
}

void SqliteConnection::truncate_log() noexcept {
    // Fails while a reader still needs the log or the file cannot take its pages yet; a later
    // write tries again.
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
        log_truncation_due_ = false;
    }
}

void SqliteConnection::refuse_waits(bool* waited) noexcept {
    sqlite3_busy_handler(
        db_,
        [](void* flag, int) {
            *static_cast<bool*>(flag) = true;
            return 0;
        },
        waited);
}

void SqliteConnection::allow_waits() noexcept { sqlite3_busy_handler(db_, &LockWait::handle, lock_wait_.get()); }

bool SqliteConnection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

bool SqliteConnection::is_broken() const noexcept { return in_transaction(); }

bool SqliteConnection::is_alive() noexcept {
    if (is_broken()) return false;
    // A connection to a file that was unlinked or replaced keeps its old inode and would refuse
    // every write ("readonly database") for good; a fresh one opens whatever file is at the path
    // now. Looking costs a system call on the path, so only here, before each use.
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) return false;
    auto probe = prepare("SELECT 1");
    return probe && probe->step().value_or(false);
}

void SqliteConnection::release_memory() noexcept {
    sqlite3_db_release_memory(db_);
    // The store is idle: the log gives its space back, unless someone is at work after all.
    bool waited = false;
    refuse_waits(&waited);
    truncate_log();
    allow_waits();
}

bool SqliteStatement::is_unique_violation(const SqlError& error) {
    return error.code == SQLITE_CONSTRAINT_PRIMARYKEY || error.code == SQLITE_CONSTRAINT_UNIQUE;
}

}  // namespace sentrel::drivers
