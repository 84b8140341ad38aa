#pragma once
// A thin RAII wrapper over one MySQL connection (Connector/C), shared by the MySQL credential and
// session stores. Every call blocks: use it inside Lease::run only.
//
// A connection keeps the statements it prepared, by text, so that running a known text again costs
// one round trip (the execute).
//
// Connections report matched rather than changed rows for UPDATE (found-rows) and talk utf8mb4.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/core/pool_core.hpp"
#include "drivers/core/sql_error.hpp"
#include "drivers/mysql/statement.hpp"
#include "drivers/mysql/url.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace sentrel::drivers {

class MySqlConnection : public PoolConnection {
public:
    // Its work may run in a fiber on an event loop (see Lease::run).
    static constexpr bool waits_through_wait_for_socket = true;

    static std::expected<std::unique_ptr<MySqlConnection>, SqlError> open(const MySqlConnectOptions& options);
    // Another connection as this one was opened, to hold what this one must not (a lock kept
    // across statements that commit implicitly).
    std::expected<std::unique_ptr<MySqlConnection>, SqlError> open_another() const { return open(options_); }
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
    MySqlConnection(st_mysql* db, MySqlConnectOptions options);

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
    MySqlConnectOptions options_;
    bool mariadb_;
    bool lost_ = false;
    // The text of a wait that ran past the operation's deadline.
    std::optional<std::string> timed_out_;
    detail::MySqlKeptStatements kept_{max_kept_statements};
};

}  // namespace sentrel::drivers
