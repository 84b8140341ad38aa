/*
 * Runs one MySQL connection through the client library's non-blocking calls, so that waiting for
 * the server goes through the runtime and its deadlines. After the handshake, await_call drives
 * each exchange: it starts the call, waits for the socket and resumes the call until it is done.
 * Prepared statements are looked up in `kept_` first and come back through give_back, which
 * decides whether they can be used again. A failed wait or an error that means a lost link sets
 * `lost_`, which is_broken and is_alive report. Public entry points call prepare_thread first, as
 * a connection may move between threads.
 */
#include "drivers/mysql/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <poll.h>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fmt/format.h>

#include "drivers/mysql/errors.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {
namespace {

using detail::connection_error;
using detail::invalidates_statement;
using detail::means_connection_lost;
using detail::statement_error;

// The library is set up once per process and each thread that uses it registers itself once
// and is released when it ends.
void prepare_thread() {
    // The library must be set up before a thread registers. The thread-local object registers when
    // a thread first gets here, and its destructor releases the thread at its end.
    static std::once_flag library;
    std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
    struct ThreadRegistration {
        ThreadRegistration() { mysql_thread_init(); }
        ~ThreadRegistration() { mysql_thread_end(); }
    };
    thread_local ThreadRegistration registration;
}

enum class IdleSocket { quiet, closed, unclear };

// What an idle connection's socket shows without a round trip. A server that closed the
// connection (a restart, its idle time-out, KILL) has sent its end of stream; bytes waiting
// without an end (a TLS record, say) say nothing either way.
IdleSocket idle_socket_state(int fd) {
    // A time-out of 0 makes poll return at once. If poll itself fails, the answer is unclear,
    // which leads is_alive to a ping.
    pollfd watched{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    if (poll(&watched, 1, 0) < 0) return IdleSocket::unclear;
    // Tested before POLLIN, because an end of stream also makes the socket readable and would
    // otherwise pass for waiting bytes.
    if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return IdleSocket::closed;
    return (watched.revents & POLLIN) != 0 ? IdleSocket::unclear : IdleSocket::quiet;
}

// False after a failed attempt to prepare the statement again.
bool is_prepared(MYSQL_STMT* handle) {
    // The states are ordered, so one that was executed or fetched from also counts as prepared.
    // Starting from the lowest makes an unfilled answer read as not prepared.
    enum mysql_stmt_state state = MYSQL_STMT_INITTED;
    return mysql_stmt_attr_get(handle, STMT_ATTR_STATE, &state) == 0 && state >= MYSQL_STMT_PREPARED;
}

}  // namespace

// `start` and `resume` return 0 once the call is done, otherwise the events it waits for, and put
// its outcome in `result`. `failed` is what the caller gets when the call never finishes, so it
// must be a value that reads as a failure.
template <class Result, class Start, class Resume>
Result MySqlConnection::await_call(Result failed, Start start, Resume resume) {
    Result result = failed;
    int waiting_for = start(&result);
    // A call timed out ends within a few steps; one that would not is abandoned with the link.
    for (int timed_out = 0; waiting_for != 0 && timed_out < 8;) {
        const bool reading = (waiting_for & MYSQL_WAIT_READ) != 0;
        const auto wait = reading ? runtime::SocketWait::read : runtime::SocketWait::write;
        const runtime::Waited waited = runtime::wait_for_socket(mysql_get_socket(db_), wait);
        if (waited == runtime::Waited::ready) {
            waiting_for = resume(&result, reading ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE);
        } else {
            // The call stopped in the middle of an exchange, so a later one could read the rest of
            // this answer as its own: the connection is given up even if the library still ends
            // the call in order. The text of the first time-out is kept.
            lost_ = true;
            if (waited == runtime::Waited::timed_out && !timed_out_) {
                timed_out_ = fmt::format("the wait for the MySQL server {}", runtime::operation_timed_out());
            }
            ++timed_out;
            // Tells the library that the wait ran out, so that it winds up the call. It may ask
            // for further waits while doing so; only those that fail count towards the limit of 8.
            waiting_for = resume(&result, MYSQL_WAIT_TIMEOUT);
        }
    }
    if (waiting_for != 0) return failed;
    return result;
}

std::expected<std::unique_ptr<MySqlConnection>, SqlError> MySqlConnection::open(const MySqlConnectOptions& options) {
    prepare_thread();
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return std::unexpected(SqlError{0, "cannot allocate a MySQL connection"});
    // The client's own time-outs count whole seconds: the handshake runs in the non-blocking form,
    // polled until the time-out or the operation's deadline, to the millisecond. Later calls wait
    // through wait_for_socket.
    const auto end = runtime::end_within_operation_deadline(std::chrono::seconds(options.connect_timeout_secs));
    const auto timeout = static_cast<unsigned int>(
        runtime::within_operation_deadline(std::chrono::seconds(options.connect_timeout_secs)).count());
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Has to be set before the first _start call; null takes the library's default stack size for
    // suspended calls.
    mysql_options(db, MYSQL_OPT_NONBLOCK, nullptr);
    const char* database = options.database.empty() ? nullptr : options.database.c_str();
    MYSQL* connected = nullptr;
    // CLIENT_FOUND_ROWS makes an UPDATE report the rows it matched, not those it changed: setting
    // a value that is already there counts as 1, not 0.
    int waiting_for = mysql_real_connect_start(&connected, db, options.host.c_str(), options.user.c_str(),
                                               options.password.c_str(), database, options.port, nullptr,
                                               CLIENT_FOUND_ROWS);
    bool timed_out = false;
    for (int abandoned = 0; waiting_for != 0 && abandoned < 8;) {
        pollfd socket{.fd = mysql_get_socket(db), .events = 0, .revents = 0};
        if ((waiting_for & MYSQL_WAIT_READ) != 0) socket.events |= POLLIN;
        if ((waiting_for & MYSQL_WAIT_WRITE) != 0) socket.events |= POLLOUT;
        if ((waiting_for & MYSQL_WAIT_EXCEPT) != 0) socket.events |= POLLPRI;
        // Rounded up, so that 0.4 ms left still polls for 1 ms. With nothing left, `ready` stays 0
        // and the handshake is told of the time-out without another poll.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        int ready = 0;
        if (left > std::chrono::milliseconds::zero()) {
            ready = ::poll(&socket, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            // A signal is no time-out: the loop works out the time left again, so interruptions do
            // not extend the deadline.
            if (ready < 0 && errno == EINTR) continue;
        }
        if (ready > 0) {
            int happened = 0;
            // A hang-up or socket error is passed on as readable, so that the library reads, meets
            // the failure and sets its own error.
            if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) != 0) happened |= MYSQL_WAIT_READ;
            if ((socket.revents & POLLOUT) != 0) happened |= MYSQL_WAIT_WRITE;
            if ((socket.revents & POLLPRI) != 0) happened |= MYSQL_WAIT_EXCEPT;
            waiting_for = mysql_real_connect_cont(&connected, db, happened);
        } else {
            timed_out = true;
            ++abandoned;
            waiting_for = mysql_real_connect_cont(&connected, db, MYSQL_WAIT_TIMEOUT);
        }
    }
    if (waiting_for != 0 || connected == nullptr) {
        // The error is read from the handle, so this comes before mysql_close frees it. After a
        // time-out only the message is replaced; the code stays.
        SqlError error = connection_error(db);
        if (timed_out) error.message = "connecting to the MySQL server failed: timeout expired";
        mysql_close(db);
        return std::unexpected(std::move(error));
    }
    return std::unique_ptr<MySqlConnection>(new MySqlConnection(db, options));
}

// The handshake's version text: "10.11.6-MariaDB-0+deb12u1" against MySQL's "8.0.36".
MySqlConnection::MySqlConnection(st_mysql* db, MySqlConnectOptions options)
    : db_(db), options_(std::move(options)), mariadb_(std::string_view(mysql_get_server_info(db)).find("MariaDB") != std::string_view::npos) {}

MySqlConnection::~MySqlConnection() {
    // The last owner may be a thread that has not used the library yet. The kept statements go
    // before the connection they were prepared on.
    prepare_thread();
    kept_.clear();
    mysql_close(db_);
}

// Also marks the connection as lost when the code says so, so callers need no note_failure of
// their own.
SqlError MySqlConnection::last_error() {
    note_failure(mysql_errno(db_));
    return told(connection_error(db_));
}

// After a timed-out wait the library's text would only describe the aftermath, so the message of
// the time-out takes its place.
SqlError MySqlConnection::told(SqlError error) const {
    if (timed_out_) error.message = *timed_out_;
    return error;
}

// Only sets `lost_`: a later, harmless error must not make a lost connection look usable again.
void MySqlConnection::note_failure(unsigned int code) noexcept {
    if (means_connection_lost(code)) lost_ = true;
}

std::expected<st_mysql_stmt*, SqlError> MySqlConnection::prepare_new(std::string_view sql) {
    MYSQL_STMT* handle = mysql_stmt_init(db_);
    if (handle == nullptr) return std::unexpected(last_error());
    // On failure the error is copied out before the handle is closed; on success the caller owns
    // the handle.
    if (prepare_statement(handle, sql) != 0) {
        note_failure(mysql_stmt_errno(handle));
        SqlError error = told(statement_error(handle));
        mysql_stmt_close(handle);
        return std::unexpected(std::move(error));
    }
    return handle;
}

std::expected<MySqlStatement, SqlError> MySqlConnection::prepare(std::string_view sql) {
    prepare_thread();
    if (auto* kept = kept_.lend(sql)) return MySqlStatement(*this, *kept, nullptr);
    ASSIGN_OR_RETURN(MYSQL_STMT* const handle, prepare_new(sql));
    // The text can be held already although it was not lent; the new handle is then not kept a
    // second time. In that case, or when keep returns null, the returned statement owns the handle
    // alone.
    if (!kept_.holds(sql)) {
        if (auto* kept = kept_.keep(sql, handle)) return MySqlStatement(*this, *kept, nullptr);
    }
    auto owned = std::make_unique<detail::MySqlPrepared>(std::string(sql), handle, true);
    auto& prepared = *owned;
    return MySqlStatement(*this, prepared, std::move(owned));
}

// Freeing the result is all a statement needs between runs: resetting it would cost a round trip,
// and parameters are bound again on every run.
void MySqlConnection::give_back(detail::MySqlPrepared& prepared) {
    // A statement that the server no longer accepts, or that could not be prepared again, is
    // dropped here, so the next prepare of its text starts afresh.
    if (invalidates_statement(mysql_stmt_errno(prepared.handle)) || !is_prepared(prepared.handle)) {
        kept_.forget(prepared);
        return;
    }
    mysql_stmt_free_result(prepared.handle);
    prepared.in_use = false;
}


int MySqlConnection::prepare_statement(st_mysql_stmt* handle, std::string_view sql) {
    return await_call(1, [&](int* done) { return mysql_stmt_prepare_start(done, handle, sql.data(), sql.size()); },
                      [&](int* done, int ready) { return mysql_stmt_prepare_cont(done, handle, ready); });
}

int MySqlConnection::execute_statement(st_mysql_stmt* handle) {
    return await_call(1, [&](int* done) { return mysql_stmt_execute_start(done, handle); },
                      [&](int* done, int ready) { return mysql_stmt_execute_cont(done, handle, ready); });
}

// Fetches the whole result to the client, so that reading its rows needs no further wait and the
// connection is free for other commands.
int MySqlConnection::store_result(st_mysql_stmt* handle) {
    return await_call(1, [&](int* done) { return mysql_stmt_store_result_start(done, handle); },
                      [&](int* done, int ready) { return mysql_stmt_store_result_cont(done, handle, ready); });
}

// Reads past the results that follow the first, as a CALL sends; left unread, they would make the
// next command fail as out of sync. An abandoned wait gives 1, so it counts as an error and not as
// the end, which is negative.
int MySqlConnection::finish_results(st_mysql_stmt* handle) {
    while (mysql_stmt_more_results(handle)) {
        const int status =
            await_call(1, [&](int* done) { return mysql_stmt_next_result_start(done, handle); },
                       [&](int* done, int ready) { return mysql_stmt_next_result_cont(done, handle, ready); });
        if (status < 0) break;  // no result left
        if (status > 0) {
            note_failure(mysql_stmt_errno(handle));
            return status;
        }
    }
    return 0;
}

std::expected<void, SqlError> MySqlConnection::execute(std::string_view sql) {
    prepare_thread();
    const int failed = await_call(1, [&](int* done) { return mysql_real_query_start(done, db_, sql.data(), sql.size()); },
                                  [&](int* done, int ready) { return mysql_real_query_cont(done, db_, ready); });
    if (failed != 0) return std::unexpected(last_error());
    MYSQL_RES* const result =
        await_call(static_cast<MYSQL_RES*>(nullptr), [&](MYSQL_RES** done) { return mysql_store_result_start(done, db_); },
                   [&](MYSQL_RES** done, int ready) { return mysql_store_result_cont(done, db_, ready); });
    // No result can mean a statement without rows or a failed read; the column count tells them
    // apart. A SET has 0 columns and succeeds, while a two-column SELECT whose rows did not arrive
    // has 2 and is an error.
    if (result != nullptr) {
        mysql_free_result(result);
    } else if (mysql_field_count(db_) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

bool MySqlConnection::is_broken() const noexcept {
    // The status comes from the server's last reply. An open transaction counts as broken, since
    // the next user would inherit its locks and uncommitted changes.
    return lost_ || (db_->server_status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MySqlConnection::is_alive() noexcept {
    prepare_thread();
    if (is_broken()) return false;
    switch (idle_socket_state(mysql_get_socket(db_))) {
        case IdleSocket::quiet: return true;
        case IdleSocket::closed: lost_ = true; return false;
        case IdleSocket::unclear: break;
    }
    // Only an unclear socket costs a round trip. A failed ping returns false whatever its code,
    // but sets `lost_` only for codes that mean a lost link.
    if (await_call(1, [&](int* done) { return mysql_ping_start(done, db_); },
                   [&](int* done, int ready) { return mysql_ping_cont(done, db_, ready); }) == 0) {
        return true;
    }
    note_failure(mysql_errno(db_));
    return false;
}

}  // namespace sentrel::drivers
