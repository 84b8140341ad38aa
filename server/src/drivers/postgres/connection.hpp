#pragma once
// A thin RAII wrapper over one libpq connection, shared by the PostgreSQL credential and session
// stores. Every call blocks (use it inside Lease::run only) except those of pipelined use, which
// PostgresPipelines drives from its event loop.
//
// Statements always go out with bound parameters, each with its declared type; one with parameters
// is prepared on the server at its first run on a connection. Texts may write their placeholders
// as "?", numbered as they go out (numbered_placeholders): a prepared statement is kept under the
// text as written, so the numbering is done once per text and connection. Results come back
// in binary form and are read with checks of the column's type, so a NULL or a column of another
// type is an error naming the column.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "drivers/core/pool_core.hpp"
#include "drivers/core/sql_error.hpp"
#include "drivers/postgres/params.hpp"
#include "drivers/postgres/result.hpp"
#include "drivers/postgres/sqlstate.hpp"
#include "drivers/postgres/statement.hpp"
#include "drivers/postgres/statement_names.hpp"
#include "runtime/fiber_work.hpp"

struct pg_conn;

namespace sentrel::drivers {

class PostgresConnection : public PoolConnection {
public:
    // Its work may run in a fiber on an event loop (see Lease::run).
    static constexpr bool waits_through_wait_for_socket = true;

    // Connects to `url` (a postgres:// URL or a key=value text), giving up after `timeout` or at the
    // operation's deadline (OperationDeadline), whichever comes first.
    static std::expected<std::unique_ptr<PostgresConnection>, SqlError> open(const std::string& url,
                                                                              std::chrono::seconds timeout);
    ~PostgresConnection() override;
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // Runs one statement. A statement with parameters is prepared at its first run on this
    // connection and reused afterwards; one without (transaction control, DDL) runs as it is.
    std::expected<PgResult, SqlError> execute(std::string_view sql, const PgParams& params = {});
    // A statement to bind and run; nothing is sent before its first step.
    std::expected<PgStatement, SqlError> prepare(std::string_view sql) { return PgStatement(*this, sql); }

    // Known unusable without asking the server: the link is lost (or a failure showed it), or an
    // earlier user left a transaction open.
    bool is_broken() const noexcept override;
    // Not broken, and the server answers.
    bool is_alive() noexcept override;
    // A probe sent together with the next command instead of on its own (is_alive): a round trip
    // less per lease. When it fails, the command has not run and failed_probe() tells.
    void probe_with_next_command() { probe_due_ = true; }
    bool failed_probe() const { return probe_failed_; }

    // Pipelined use (PostgresPipelines), on one thread and without waiting: commands go out one
    // after another, each closed by its own sync point, and their answers are read back in order.
    // The link counts as lost on any failure. Entering needs no command in flight; leaving needs
    // every answer read.
    bool enter_pipeline() noexcept;
    bool leave_pipeline() noexcept;
    // Sends the probe that probe_with_next_command made due, as a command of its own (the empty
    // query); false when none was due.
    std::expected<bool, SqlError> send_due_probe();
    // Sends one statement as execute would run it, prepared at its first run on this connection:
    // true when it was prepared in the same command.
    std::expected<bool, SqlError> send_alone(std::string_view sql, const PgParams& params);
    // Hands buffered commands to the socket: 0 when all went out, 1 when the socket takes no
    // more for now, -1 when the link failed.
    int flush() noexcept;
    // Takes in what the socket holds; false when the link failed.
    bool read_input() noexcept;
    enum class Answer { not_yet, result, command_end, sync };
    // The next piece of the answers that read_input took in: a command's result (into `result`),
    // the end of a command, or the sync point that closes one sent command.
    Answer next_answer(PgResult& result);
    // What a sent statement's result means, as for execute. A statement whose prepared form a
    // schema change invalidated leaves the statement cache unsure, so the connection is then
    // given up.
    std::expected<PgResult, SqlError> pipelined_outcome(PgResult result);
    // Records the server's answer to the preparation that send_alone sent: accepted, later
    // statements of the text run the prepared form; refused, the text is prepared again when next
    // sent. Until then the text goes out unprepared.
    void preparation_answered(std::string_view sql, const PgParams& params, bool accepted);
    // The answer to the probe that send_due_probe sent.
    static bool is_probe_answer(const PgResult& result);
    int socket() const noexcept;
    // The link failed (is_broken, less the open transaction that commands in flight show).
    bool link_lost() const noexcept;
    // libpq's text for the last failure (never empty).
    SqlError link_error() const;
    // The failure of an operation whose deadline passed, with its "timed out after {} s".
    static SqlError timed_out_error(std::string_view timed_out);
    // The server ended the session while it ran the statement that failed with `error` (it was
    // terminated, or shut down): it ran nothing sent after that statement.
    static bool ended_session(const SqlError& error);

private:
    explicit PostgresConnection(pg_conn* connection) : connection_(connection) {}

    // The libpq sends of one command, returning what libpq returns (0 when it took nothing).
    int send_unprepared(std::string_view sql, const PgParams& params);
    int send_prepared(const std::string& name, const PgParams& params);
    int send_preparation(const std::string& name, std::string_view sql, std::span<const unsigned> types);
    int send_empty_query();

    std::expected<PgResult, SqlError> execute_unprepared(std::string_view sql, const PgParams& params);
    std::expected<PgResult, SqlError> execute_prepared(const std::string& name, const PgParams& params);
    // Prepares the statement on the server and records its name; nothing is recorded on failure.
    std::expected<const std::string*, SqlError> prepare_statement(std::string_view sql, std::span<const unsigned> types);
    // Hands one command to libpq with `send` (a PQsend call, returning what it returns), after
    // the deferred probe when one is due, and waits for its result through wait_for_socket.
    std::expected<PgResult, SqlError> exchange(const std::function<int()>& send);
    // Sends the command (after the probe when `probing`) and flushes it.
    std::expected<void, SqlError> send_command(const std::function<int()>& send, bool probing);
    // Waits until libpq holds the next result.
    std::expected<void, SqlError> await_result();
    // The link failed; libpq's text says how.
    std::unexpected<SqlError> link_failure();
    // A wait that failed, was given up or timed out; the link counts as lost.
    SqlError given_up(runtime::Waited waited);
    // The rows of a finished statement, or the server's error.
    std::expected<PgResult, SqlError> outcome(PgResult result);

    pg_conn* connection_;
    PgStatementNames statements_;
    // A failure showed that the link to the server is gone.
    bool lost_ = false;
    bool probe_due_ = false;
    bool probe_failed_ = false;
    // A wait ran past the operation's deadline.
    bool timed_out_ = false;
};

}  // namespace sentrel::drivers
