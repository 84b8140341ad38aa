#include "drivers/sqlite/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "drivers/sqlite/lock_wait.hpp"
#include "runtime/operation_deadline.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

SqlError last_error(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    // A lock wait that the operation's deadline cut short.
    if ((code & 0xff) == SQLITE_BUSY && runtime::operation_deadline_passed()) {
        return SqlError{code, fmt::format("{}: {}", sqlite3_errmsg(db), runtime::operation_timed_out())};
    }
    return SqlError{code, sqlite3_errmsg(db)};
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

// Makes a missing database file readable and writable by its owner only, whatever the umask:
// it holds password hashes, TOTP seeds and session tokens. SQLite gives the -wal and -shm files
// it makes beside it the file's own mode. An existing file keeps the mode it has; one that
// cannot be made here is left for SQLite to make, or to report.
void create_owner_only_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

// The text of a failure to open a file whose folder is missing, which SQLite reports only as
// "unable to open database file".
std::optional<std::string> missing_folder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    const bool found = std::filesystem::exists(folder, error);
    if (folder.empty() || found || error) return std::nullopt;
    return fmt::format("the folder of {} does not exist", path);
}

}  // namespace

std::expected<std::unique_ptr<SqliteConnection>, SqlError> SqliteConnection::open(
    const SqliteConnectOptions& options) {
    // Allocation statistics take a process-wide mutex on every allocation, which all database
    // threads then contend for. Without a first bulk of page cache, which each connection would
    // otherwise keep (about 80 KiB, and every thread that reads has one), a connection's cache
    // holds only the pages it read since its last reset. Only possible before the library first
    // initializes.
    static std::once_flag configured;
    std::call_once(configured, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    });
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

    if (flags & SQLITE_OPEN_CREATE && !options.in_memory) create_owner_only_file(filename);
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, options.busy_timeout));
    if (opened != SQLITE_OK) {
        if (auto missing = missing_folder(filename); missing && !options.in_memory)
            return std::unexpected(SqlError{opened, std::move(*missing)});
        return std::unexpected(SqlError{opened, fmt::format("cannot open the database `{}`: {}", options.filename,
                                                            db ? sqlite3_errmsg(db) : sqlite3_errstr(opened))});
    }
    sqlite3_extended_result_codes(db, 1);
    connection->allow_waits();
    RETURN_IF_ERROR(connection->execute("PRAGMA foreign_keys = ON"));
    // Readers then never wait for the writer, and a commit appends to the log instead of
    // rewriting pages through a rollback journal. The mode stays with the file.
    if (!options.in_memory && !options.read_only) {
        RETURN_IF_ERROR(connection->switch_to_wal());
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

// Instances that open a new file at once each switch it: SQLite answers a switch that would wait
// for another connection's lock at once with SQLITE_BUSY, without asking the busy handler (the
// two could otherwise wait for each other), so the switch is tried again within the time-out.
std::expected<void, SqlError> SqliteConnection::switch_to_wal() {
    for (int attempt = 0;; ++attempt) {
        auto switched = execute("PRAGMA journal_mode = WAL");
        if (switched || (switched.error().code & 0xff) != SQLITE_BUSY || LockWait::handle(lock_wait_.get(), attempt) == 0)
            return switched;
    }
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

}  // namespace sentrel::drivers
