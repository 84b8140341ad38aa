#include "drivers/mysql/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>

#include <poll.h>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/url_port.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {
namespace {

// The library is set up once per process and each thread that uses it registers itself once
// and is released when it ends.
void prepare_thread() {
    static std::once_flag library;
    std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
    struct ThreadRegistration {
        ThreadRegistration() { mysql_thread_init(); }
        ~ThreadRegistration() { mysql_thread_end(); }
    };
    thread_local ThreadRegistration registration;
}

SqlError connection_error(MYSQL* db) { return SqlError{static_cast<int>(mysql_errno(db)), mysql_error(db)}; }

SqlError statement_error(MYSQL_STMT* handle) {
    return SqlError{static_cast<int>(mysql_stmt_errno(handle)), mysql_stmt_error(handle)};
}

// Errors after which the connection cannot be used again: the client library does not reconnect.
bool means_connection_lost(unsigned int code) {
    switch (code) {
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case CR_COMMANDS_OUT_OF_SYNC:
        case CR_MALFORMED_PACKET:
        case CR_ERR_NET_READ:
        case CR_ERR_NET_WRITE:
        case ER_CONNECTION_KILLED:
        case ER_SERVER_SHUTDOWN: return true;
        default: return false;
    }
}

enum class IdleSocket { quiet, closed, unclear };

// What an idle connection's socket shows without a round trip. A server that closed the
// connection (a restart, its idle time-out, KILL) has sent its end of stream; bytes waiting
// without an end (a TLS record, say) say nothing either way.
IdleSocket idle_socket_state(int fd) {
    pollfd watched{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    if (poll(&watched, 1, 0) < 0) return IdleSocket::unclear;
    if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return IdleSocket::closed;
    return (watched.revents & POLLIN) != 0 ? IdleSocket::unclear : IdleSocket::quiet;
}

// The tables of a statement changed since it was prepared: the server asks for a new prepare, or
// the result has another number of columns than the library knows of.
bool needs_new_prepare(unsigned int code) { return code == ER_NEED_REPREPARE || code == CR_NEW_STMT_METADATA; }

// Errors after which a statement's handle on the server is gone or stale, so it is not kept.
bool invalidates_statement(unsigned int code) {
    return means_connection_lost(code) || needs_new_prepare(code) || code == ER_UNKNOWN_STMT_HANDLER;
}

bool is_integer_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG: return true;
        default: return false;
    }
}

bool is_bytes_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_JSON: return true;
        default: return false;
    }
}

constexpr int column_type_mismatch = 2036;  // CR_UNSUPPORTED_PARAM_TYPE, the closest client code

// False after a failed attempt to prepare the statement again.
bool is_prepared(MYSQL_STMT* handle) {
    enum mysql_stmt_state state = MYSQL_STMT_INITTED;
    return mysql_stmt_attr_get(handle, STMT_ATTR_STATE, &state) == 0 && state >= MYSQL_STMT_PREPARED;
}

}  // namespace

std::expected<MySqlConnectOptions, std::string> parse_mysql_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(fmt::format("invalid MySQL URL: {}", parsed.error().message()));
    const auto& uri = *parsed;
    if (uri.scheme() != "mysql") return std::unexpected("invalid MySQL URL: the scheme must be mysql");
    if (uri.has_query() || uri.has_fragment()) {
        return std::unexpected("invalid MySQL URL: query options and fragments are not supported");
    }
    MySqlConnectOptions options;
    if (!uri.encoded_host().empty()) options.host = uri.host_address();
    if (uri.has_port()) {
        const auto port = base::read_url_port(uri.port());
        if (!port) return std::unexpected("invalid MySQL URL: the port must be a number from 1 to 65535");
        options.port = *port;
    }
    options.user = uri.user();
    options.password = uri.password();
    std::string path = uri.path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.find('/') != std::string::npos) {
        return std::unexpected("invalid MySQL URL: the path must name one database");
    }
    options.database = std::move(path);
    return options;
}

template <class Result, class Start, class Resume>
Result MySqlConnection::await_call(Result failed, Start start, Resume resume) {
    Result result = failed;
    int waiting_for = start(&result);
    // A call timed out ends within a few steps; one that would not is abandoned with the link.
    for (int timed_out = 0; waiting_for != 0 && timed_out < 8;) {
        const bool reading = (waiting_for & MYSQL_WAIT_READ) != 0;
        const Waited waited = wait_for_socket(mysql_get_socket(db_), reading ? SocketWait::read : SocketWait::write);
        if (waited == Waited::ready) {
            waiting_for = resume(&result, reading ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE);
        } else {
            lost_ = true;
            if (waited == Waited::timed_out && !timed_out_) {
                timed_out_ = fmt::format("the wait for the MySQL server {}", operation_timed_out());
            }
            ++timed_out;
            waiting_for = resume(&result, MYSQL_WAIT_TIMEOUT);
        }
    }
    if (waiting_for != 0) return failed;
    return result;
}

MySqlStatement::MySqlStatement(MySqlConnection& connection, detail::MySqlPrepared& prepared,
                               std::unique_ptr<detail::MySqlPrepared> owned)
    : connection_(&connection), prepared_(&prepared), owned_(std::move(owned)), metadata_(nullptr, mysql_free_result) {}

MySqlStatement::MySqlStatement(MySqlStatement&& other) noexcept
    : connection_(other.connection_),
      prepared_(std::exchange(other.prepared_, nullptr)),
      owned_(std::move(other.owned_)),
      parameters_(std::move(other.parameters_)),
      parameter_is_blob_(std::move(other.parameter_is_blob_)),
      ran_(other.ran_),
      metadata_(std::move(other.metadata_)),
      null_flags_(std::move(other.null_flags_)),
      lengths_(std::move(other.lengths_)) {}

MySqlStatement::~MySqlStatement() {
    if (prepared_ == nullptr) return;
    if (ran_) (void)connection_->finish_results(handle());
    if (owned_) {
        mysql_stmt_close(owned_->handle);
    } else {
        connection_->give_back(*prepared_);
    }
}

MySqlStatement& MySqlStatement::bind_text(std::string_view value) {
    parameters_.emplace_back(std::string(value));
    parameter_is_blob_.push_back(false);
    return *this;
}

MySqlStatement& MySqlStatement::bind_int64(std::int64_t value) {
    parameters_.emplace_back(value);
    parameter_is_blob_.push_back(false);
    return *this;
}

MySqlStatement& MySqlStatement::bind_blob(std::span<const std::uint8_t> value) {
    parameters_.emplace_back(std::string(value.begin(), value.end()));
    parameter_is_blob_.push_back(true);
    return *this;
}

MySqlStatement& MySqlStatement::bind_null() {
    parameters_.emplace_back(Null{});
    parameter_is_blob_.push_back(false);
    return *this;
}

SqlError MySqlStatement::last_error() const {
    connection_->note_failure(mysql_stmt_errno(handle()));
    return connection_->told(statement_error(handle()));
}

// Parameters are bound again before each execute: a statement that was reused or prepared again
// holds none of this run's values.
std::expected<void, SqlError> MySqlStatement::bind_parameters() {
    const auto expected = mysql_stmt_param_count(handle());
    if (expected != parameters_.size()) {
        return std::unexpected(SqlError{ER_WRONG_ARGUMENTS, fmt::format("the statement takes {} parameters, {} were bound",
                                                                        expected, parameters_.size())});
    }
    std::vector<MYSQL_BIND> binds(parameters_.size());
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        MYSQL_BIND& bind = binds[i];
        bind = MYSQL_BIND{};
        if (auto* integer = std::get_if<std::int64_t>(&parameters_[i])) {
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = integer;
        } else if (auto* bytes = std::get_if<std::string>(&parameters_[i])) {
            bind.buffer_type = parameter_is_blob_[i] ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            bind.buffer = bytes->data();
            bind.buffer_length = bytes->size();
        } else {
            bind.buffer_type = MYSQL_TYPE_NULL;
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(handle(), binds.data()) != 0) return std::unexpected(last_error());
    return {};
}

// A statement kept from before a change of its tables is prepared again once, and the run repeated.
std::expected<void, SqlError> MySqlStatement::run() {
    ran_ = true;
    RETURN_IF_ERROR(bind_parameters());
    if (connection_->execute_statement(handle()) != 0) {
        if (!needs_new_prepare(mysql_stmt_errno(handle()))) return std::unexpected(last_error());
        const std::string& sql = prepared_->sql;
        if (connection_->prepare_statement(handle(), sql) != 0) return std::unexpected(last_error());
        RETURN_IF_ERROR(bind_parameters());
        if (connection_->execute_statement(handle()) != 0) return std::unexpected(last_error());
    }
    if (mysql_stmt_field_count(handle()) == 0) return {};
    return bind_result_columns();
}

// Rows are buffered on the client, so the connection is free for the next statement at once.
// Values are fetched column by column in the type the reader asks for.
std::expected<void, SqlError> MySqlStatement::bind_result_columns() {
    metadata_.reset(mysql_stmt_result_metadata(handle()));
    if (!metadata_) return std::unexpected(last_error());
    if (connection_->store_result(handle()) != 0) return std::unexpected(last_error());
    const auto columns = mysql_stmt_field_count(handle());
    null_flags_.assign(columns, 0);
    lengths_.assign(columns, 0);
    std::vector<MYSQL_BIND> binds(columns);
    for (unsigned int i = 0; i < columns; ++i) {
        binds[i] = MYSQL_BIND{};
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].is_null = reinterpret_cast<my_bool*>(&null_flags_[i]);
        binds[i].length = &lengths_[i];
    }
    if (mysql_stmt_bind_result(handle(), binds.data()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<bool, SqlError> MySqlStatement::step() {
    if (!ran_) {
        RETURN_IF_ERROR(run());
    }
    if (!metadata_) return false;
    switch (mysql_stmt_fetch(handle())) {
        case 0:
        case MYSQL_DATA_TRUNCATED: return true;
        case MYSQL_NO_DATA:
            if (connection_->finish_results(handle()) != 0) return std::unexpected(last_error());
            return false;
        default: return std::unexpected(last_error());
    }
}

std::expected<void, SqlError> MySqlStatement::execute() {
    if (ran_) return std::unexpected(SqlError{ER_WRONG_ARGUMENTS, "the statement has already run"});
    return run();
}

std::int64_t MySqlStatement::affected_rows() const {
    return static_cast<std::int64_t>(mysql_stmt_affected_rows(handle()));
}

bool MySqlStatement::column_is_null(int column) const {
    return column >= 0 && static_cast<std::size_t>(column) < null_flags_.size() && null_flags_[column] != 0;
}

std::expected<void, SqlError> MySqlStatement::check_column(int column, Kind kind) const {
    if (!metadata_ || column < 0 || static_cast<std::size_t>(column) >= null_flags_.size()) {
        return std::unexpected(SqlError{ER_WRONG_ARGUMENTS, fmt::format("no column {} in the result", column)});
    }
    const MYSQL_FIELD* field = mysql_fetch_field_direct(metadata_.get(), column);
    const char* wanted = kind == Kind::Integer ? "an integer" : "text or bytes";
    if (null_flags_[column] != 0) {
        return std::unexpected(
            SqlError{column_type_mismatch, fmt::format("column `{}` holds NULL, expected {}", field->name, wanted)});
    }
    const bool fits = kind == Kind::Integer ? is_integer_type(field->type) : is_bytes_type(field->type);
    if (!fits) {
        return std::unexpected(SqlError{column_type_mismatch, fmt::format("column `{}` holds a value of type {}, expected {}",
                                                                          field->name, static_cast<int>(field->type),
                                                                          wanted)});
    }
    return {};
}

std::expected<std::vector<char>, SqlError> MySqlStatement::fetch_bytes(int column) const {
    RETURN_IF_ERROR(check_column(column, Kind::Bytes));
    std::vector<char> bytes(lengths_[column]);
    if (bytes.empty()) return bytes;
    unsigned long length = 0;
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_BLOB;
    bind.buffer = bytes.data();
    bind.buffer_length = bytes.size();
    bind.length = &length;
    if (mysql_stmt_fetch_column(handle(), &bind, column, 0) != 0) return std::unexpected(last_error());
    bytes.resize(std::min<std::size_t>(length, bytes.size()));
    return bytes;
}

std::expected<std::string, SqlError> MySqlStatement::column_text(int column) const {
    ASSIGN_OR_RETURN(auto bytes, fetch_bytes(column));
    return std::string(bytes.begin(), bytes.end());
}

std::expected<std::vector<std::uint8_t>, SqlError> MySqlStatement::column_blob(int column) const {
    ASSIGN_OR_RETURN(auto bytes, fetch_bytes(column));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<std::int64_t, SqlError> MySqlStatement::column_int64(int column) const {
    RETURN_IF_ERROR(check_column(column, Kind::Integer));
    long long value = 0;
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &value;
    bind.is_unsigned = mysql_fetch_field_direct(metadata_.get(), column)->flags & UNSIGNED_FLAG ? 1 : 0;
    if (mysql_stmt_fetch_column(handle(), &bind, column, 0) != 0) return std::unexpected(last_error());
    return static_cast<std::int64_t>(value);
}

std::expected<std::unique_ptr<MySqlConnection>, SqlError> MySqlConnection::open(const MySqlConnectOptions& options) {
    prepare_thread();
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return std::unexpected(SqlError{0, "cannot allocate a MySQL connection"});
    // The handshake reads and writes block too; later calls wait through wait_for_socket instead.
    const auto timeout = static_cast<unsigned int>(
        within_operation_deadline(std::chrono::seconds(options.connect_timeout_secs)).count());
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Calls after connecting use the non-blocking forms, waiting through wait_for_socket.
    mysql_options(db, MYSQL_OPT_NONBLOCK, nullptr);
    const char* database = options.database.empty() ? nullptr : options.database.c_str();
    if (mysql_real_connect(db, options.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                           options.port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
        SqlError error = connection_error(db);
        mysql_close(db);
        return std::unexpected(std::move(error));
    }
    return std::unique_ptr<MySqlConnection>(new MySqlConnection(db));
}

// The handshake's version text: "10.11.6-MariaDB-0+deb12u1" against MySQL's "8.0.36".
MySqlConnection::MySqlConnection(st_mysql* db)
    : db_(db), mariadb_(std::string_view(mysql_get_server_info(db)).find("MariaDB") != std::string_view::npos) {}

MySqlConnection::~MySqlConnection() {
    prepare_thread();
    kept_.clear();
    mysql_close(db_);
}

SqlError MySqlConnection::last_error() {
    note_failure(mysql_errno(db_));
    return told(connection_error(db_));
}

SqlError MySqlConnection::told(SqlError error) const {
    if (timed_out_) error.message = *timed_out_;
    return error;
}

void MySqlConnection::note_failure(unsigned int code) noexcept {
    if (means_connection_lost(code)) lost_ = true;
}

std::expected<st_mysql_stmt*, SqlError> MySqlConnection::prepare_new(std::string_view sql) {
    MYSQL_STMT* handle = mysql_stmt_init(db_);
    if (handle == nullptr) return std::unexpected(last_error());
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
    if (invalidates_statement(mysql_stmt_errno(prepared.handle)) || !is_prepared(prepared.handle)) {
        kept_.forget(prepared);
        return;
    }
    mysql_stmt_free_result(prepared.handle);
    prepared.in_use = false;
}

void detail::close_statement(st_mysql_stmt* handle) noexcept { mysql_stmt_close(handle); }

int MySqlConnection::prepare_statement(st_mysql_stmt* handle, std::string_view sql) {
    return await_call(1, [&](int* done) { return mysql_stmt_prepare_start(done, handle, sql.data(), sql.size()); },
                      [&](int* done, int ready) { return mysql_stmt_prepare_cont(done, handle, ready); });
}

int MySqlConnection::execute_statement(st_mysql_stmt* handle) {
    return await_call(1, [&](int* done) { return mysql_stmt_execute_start(done, handle); },
                      [&](int* done, int ready) { return mysql_stmt_execute_cont(done, handle, ready); });
}

int MySqlConnection::store_result(st_mysql_stmt* handle) {
    return await_call(1, [&](int* done) { return mysql_stmt_store_result_start(done, handle); },
                      [&](int* done, int ready) { return mysql_stmt_store_result_cont(done, handle, ready); });
}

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
    if (result != nullptr) {
        mysql_free_result(result);
    } else if (mysql_field_count(db_) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

bool MySqlConnection::is_broken() const noexcept {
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
    if (await_call(1, [&](int* done) { return mysql_ping_start(done, db_); },
                   [&](int* done, int ready) { return mysql_ping_cont(done, db_, ready); }) == 0) {
        return true;
    }
    note_failure(mysql_errno(db_));
    return false;
}

bool MySqlStatement::is_unique_violation(const SqlError& error) {
    return error.code == ER_DUP_ENTRY || error.code == ER_DUP_KEY || error.code == ER_DUP_ENTRY_WITH_KEY_NAME;
}

boost::asio::awaitable<std::expected<MySqlPool, SqlError>> open_mysql_pool(std::string_view url,
                                                                          PoolSettings settings) {
    auto options = parse_mysql_url(url);
    if (!options) co_return std::unexpected(SqlError{0, std::move(options.error())});
    options->connect_timeout_secs = static_cast<unsigned int>(
        std::clamp<std::int64_t>(settings.connect_timeout.count(), 0, std::numeric_limits<unsigned int>::max()));
    auto connect = [options = std::move(*options)] { return MySqlConnection::open(options); };
    co_return co_await MySqlPool::open(std::move(connect), std::move(settings));
}

}  // namespace sentrel::drivers
