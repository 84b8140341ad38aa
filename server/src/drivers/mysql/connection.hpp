#pragma once
// Thin RAII wrappers over one MySQL connection (Connector/C) and its prepared statements, shared
// by the MySQL credential and session stores. Every call blocks: use them inside Lease::run only.
//
// A connection keeps the statements it prepared, by text, so that running a known text again costs
// one round trip (the execute). A statement must not outlive its connection.
//
// Connections report matched rather than changed rows for UPDATE (found-rows) and talk utf8mb4.
// Parameters are bound in order (`?` placeholders) and sent when the statement first runs.
// Column reads check the column's type: NULL or another type is an error naming the column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drivers/core/connection_pool.hpp"
#include "drivers/core/kept_statements.hpp"
#include "drivers/core/sql_error.hpp"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_res;

namespace sentrel::drivers {

class MySqlConnection;

namespace detail {
void close_statement(st_mysql_stmt* handle) noexcept;
using MySqlKeptStatements = KeptStatements<st_mysql_stmt*, &close_statement>;
// A statement prepared on the server, and whether a MySqlStatement is using it now.
using MySqlPrepared = MySqlKeptStatements::Entry;
}  // namespace detail

// Where and as whom to connect, from a "mysql://user:password@host:port/database" URL.
struct MySqlConnectOptions {
    std::string host = "localhost";
    unsigned int port = 3306;
    std::string user;
    std::string password;
    std::string database;
    unsigned int connect_timeout_secs = 30;
};

// The URL's parts, percent-decoded; any other form or a query option is refused with a text.
std::expected<MySqlConnectOptions, std::string> parse_mysql_url(std::string_view url);

class MySqlStatement {
public:
    MySqlStatement(MySqlStatement&& other) noexcept;
    MySqlStatement& operator=(MySqlStatement&&) = delete;
    ~MySqlStatement();

    MySqlStatement& bind_text(std::string_view value);
    MySqlStatement& bind_int64(std::int64_t value);
    MySqlStatement& bind_blob(std::span<const std::uint8_t> value);
    MySqlStatement& bind_null();

    // Runs the statement on the first call; then advances to the next row: true when a row is
    // there, false when the result is done.
    std::expected<bool, SqlError> step();
    // Runs the statement, skipping any rows.
    std::expected<void, SqlError> execute();
    // Rows matched by the last run of an INSERT, UPDATE or DELETE.
    std::int64_t affected_rows() const;

    // Columns of the result; 0 before the statement has run or for statements without rows.
    int column_count() const { return static_cast<int>(null_flags_.size()); }
    bool column_is_null(int column) const;
    std::expected<std::string, SqlError> column_text(int column) const;
    std::expected<std::int64_t, SqlError> column_int64(int column) const;
    std::expected<std::vector<std::uint8_t>, SqlError> column_blob(int column) const;

    // The server refused a row for a duplicate primary or unique key.
    static bool is_unique_violation(const SqlError& error);

private:
    friend class MySqlConnection;
    // `prepared` is the connection's cache entry, given back on destruction, or one of the
    // statement's own (`owned`) that is closed then.
    MySqlStatement(MySqlConnection& connection, detail::MySqlPrepared& prepared,
                   std::unique_ptr<detail::MySqlPrepared> owned);

    struct Null {};
    using Parameter = std::variant<Null, std::int64_t, std::string>;
    enum class Kind { Integer, Bytes };

    std::expected<void, SqlError> run();
    std::expected<void, SqlError> bind_parameters();
    std::expected<void, SqlError> bind_result_columns();
    std::expected<void, SqlError> check_column(int column, Kind kind) const;
    std::expected<std::vector<char>, SqlError> fetch_bytes(int column) const;
    SqlError last_error() const;
    st_mysql_stmt* handle() const { return prepared_->handle; }

    MySqlConnection* connection_;
    detail::MySqlPrepared* prepared_;
    std::unique_ptr<detail::MySqlPrepared> owned_;
    std::vector<Parameter> parameters_;
    std::vector<bool> parameter_is_blob_;
    bool ran_ = false;
    // Per result column: NULL flag and full length of the current row's value.
    std::unique_ptr<st_mysql_res, void (*)(st_mysql_res*)> metadata_;
    std::vector<char> null_flags_;
    std::vector<unsigned long> lengths_;
};

class MySqlConnection : public PoolConnection {
public:
    // Its work may run in a fiber on an event loop (see Lease::run).
    static constexpr bool waits_through_wait_for_socket = true;

    static std::expected<std::unique_ptr<MySqlConnection>, SqlError> open(const MySqlConnectOptions& options);
    ~MySqlConnection() override;
    MySqlConnection(const MySqlConnection&) = delete;
    MySqlConnection& operator=(const MySqlConnection&) = delete;

    // The statement of this text, prepared on the first call and kept for the next ones. While it
    // is in use, the same text gets a statement of its own, closed when it is destroyed.
    std::expected<MySqlStatement, SqlError> prepare(std::string_view sql);
    // Runs one statement without parameters, through the text protocol (transactions, DDL).
    std::expected<void, SqlError> execute(std::string_view sql);

    // Known unusable without asking the server: a transaction was left open by an earlier user,
    // or an operation found the connection lost.
    bool is_broken() const noexcept override;
    // Not broken, and the server has not closed the link: seen on the idle socket when it can be,
    // which saves a round trip per use, and asked with a ping when it cannot.
    bool is_alive() noexcept override;
    // Whether the server is MariaDB, which takes statements MySQL does not (compound statements).
    bool is_mariadb() const noexcept { return mariadb_; }

    // Texts whose statements a connection keeps at most; the least recently used one makes room.
    static constexpr std::size_t max_kept_statements = 128;

private:
    friend class MySqlStatement;
    explicit MySqlConnection(st_mysql* db);

    // The connection's last error, noting whether it means the connection is lost.
    SqlError last_error();
    // `error` as the operation sees it: after a wait past its deadline, every failure is the time-out.
    SqlError told(SqlError error) const;
    void note_failure(unsigned int code) noexcept;
    // The library's prepare, execute and result buffering of a statement, without blocking; 0 on
    // success.
    int prepare_statement(st_mysql_stmt* handle, std::string_view sql);
    int execute_statement(st_mysql_stmt* handle);
    int store_result(st_mysql_stmt* handle);
    // Reads the results a run sends after its rows (the end of a compound statement), so that
    // the connection is ready for its next command; 0 on success. A failure ends the results.
    int finish_results(st_mysql_stmt* handle);
    // Runs one library call in its non-blocking form: `start(&result)` begins it and
    // `resume(&result, ready)` carries on once the socket is ready, each returning what the
    // library waits for next (0: done). A wait that fails or is given up times the call out,
    // which fails it and marks the link lost; `failed` is the result of a call that never ends.
    template <class Result, class Start, class Resume>
    Result await_call(Result failed, Start start, Resume resume);
    std::expected<st_mysql_stmt*, SqlError> prepare_new(std::string_view sql);
    void give_back(detail::MySqlPrepared& prepared);

    st_mysql* db_;
    bool mariadb_;
    bool lost_ = false;
    // The text of a wait that ran past the operation's deadline.
    std::optional<std::string> timed_out_;
    detail::MySqlKeptStatements kept_{max_kept_statements};
};

using MySqlPool = Pool<MySqlConnection>;

// Opens a pool on the server that `url` names (see Pool::open); connecting waits at most the
// settings' acquire time-out. A URL that cannot be parsed fails like a refused connection.
boost::asio::awaitable<std::expected<MySqlPool, SqlError>> open_mysql_pool(std::string_view url,
                                                                          PoolSettings settings);

}  // namespace sentrel::drivers
