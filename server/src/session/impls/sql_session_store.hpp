#pragma once
// The logic of the session stores on a database server (PostgreSQL, MySQL): the six operations
// with their steps, bound values, column reads and error texts, over the dialect of the
// connection's server (the statement texts) and a driver hook that lends one pooled connection
// for all statements of an operation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/core/sql_error.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/session_store.hpp"
#include "session/session_time.hpp"
#include "sql/schema_lock.hpp"

namespace sentrel::session {

// A session read as separate statements: the lookup, whose columns are realm_id, username,
// auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, max_age_seconds; then
// the delete of an ended session or the move of a live one's idle deadline.
struct SessionReadSteps {
    std::string_view select_session;
    std::string_view delete_session;
    std::string_view update_stale_at;
};

// What a read in one statement binds, in the order the statement takes them.
enum class ReadParameter { session_id, now };

// A session read in one round trip: the statement deletes an ended session or moves a live one's
// idle deadline to the earlier of its absolute end and now plus its idle limit, writing nothing
// when it would not move, and yields the row as it was before, in the columns of the lookup.
struct SessionReadAtOnce {
    std::string_view read_and_slide;
    std::span<const ReadParameter> parameters;
};

// The statements of one SQL dialect, their lines joined by line feeds.
struct SessionDialect {
    std::string_view insert_session;
    std::variant<SessionReadSteps, SessionReadAtOnce> read;
    std::string_view delete_expired_sessions;
    std::string_view delete_sessions_for_realm;
    // Columns: session_id, realm_id, username, auth_scheme, cookie_string, max_stale_age_seconds,
    // max_age_seconds, created_at; parameters: realm id, now, now, then user name and scheme
    // text of each client (at least one).
    std::string (*select_sessions_for_clients)(std::size_t clients);
    // The delete of the given number of ids (at least one).
    std::string (*delete_sessions)(std::size_t ids);
    // Whether that delete takes the ids as one text array instead of one parameter each.
    bool session_ids_as_array;
};

// A bound value: text, a 64-bit integer or a text array.
using SessionSqlValue = std::variant<std::string_view, std::int64_t, std::span<const std::string>>;

// The rows of one statement, read by the store through the driver.
class SessionRows {
public:
    virtual ~SessionRows() = default;
    virtual std::size_t size() const = 0;
    virtual std::expected<std::string, drivers::SqlError> text(std::size_t row, int column) const = 0;
    virtual std::expected<std::int64_t, drivers::SqlError> int64(std::size_t row, int column) const = 0;
};

// Runs statements on the connection that the driver hook lent; blocks.
class SessionStatements {
public:
    virtual std::expected<std::unique_ptr<SessionRows>, drivers::SqlError> run(std::string_view sql,
                                                                       std::span<const SessionSqlValue> params) = 0;
    // The statements that the connection's server takes.
    virtual const SessionDialect& dialect() const = 0;

protected:
    ~SessionStatements() = default;
};

class SqlSessionStore : public SessionStore {
public:
    SessionTask<void> upsert_session(std::string_view session_id, const Realm& realm,
                                     const AuthenticatedClientScheme& client,
                                     std::string_view cookie_string) final;
    SessionTask<std::optional<SessionData>> get_session(std::string_view session_id) final;
    SessionTask<std::vector<SessionData>> get_sessions_for_clients(
        std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) final;
    SessionTask<void> delete_sessions(std::span<const std::string> session_ids) final;
    SessionTask<void> delete_expired_sessions() final;
    SessionTask<void> delete_sessions_for_realm(std::string_view realm_id) final;
    SessionTask<void> ping() final;

protected:
    // `alone_read` is the read of a store whose driver runs one statement alone, outside any
    // transaction, without lending a connection for it (run_alone); without it every read goes
    // through with_connection.
    explicit SqlSessionStore(UnixClock clock, const SessionReadAtOnce* alone_read = nullptr)
        : clock_(std::move(clock)), alone_read_(alone_read) {}

    // Runs `work` with one pooled connection (see Lease::run); fails only when no
    // connection can be had, which the operation reports like a failure of its first statement.
    virtual boost::asio::awaitable<std::expected<void, drivers::SqlError>> with_connection(
        const std::function<void(SessionStatements&)>& work) const = 0;

    // Runs one statement alone, outside any transaction; by default on a lent connection.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, drivers::SqlError>> run_alone(
        std::string_view sql, std::span<const SessionSqlValue> params) const;

private:
    // The result of `work(statements)` on one connection; `first_step` names a missing connection.
    template <class T, class F>
    boost::asio::awaitable<std::expected<T, AuthError>> on_connection(std::string_view first_step, F work) const;

    UnixClock clock_;
    const SessionReadAtOnce* alone_read_;
};

// Lends a connection of `pool` to `work` as `Statements`, a SessionStatements over the driver's
// connection and `args`, in one run of the lease.
template <class Statements, class Pool, class... Args>
boost::asio::awaitable<std::expected<void, drivers::SqlError>> lend_connection(
    const Pool& pool, const std::function<void(SessionStatements&)>& work, Args... args) {
    CO_ASSIGN_OR_RETURN(auto lease, co_await pool.acquire());
    co_await std::move(lease).run([&](auto& connection) {
        Statements statements(connection, args...);
        work(statements);
    });
    co_return std::expected<void, drivers::SqlError>{};
}

// Sends the table statement, then each index statement, each without parameters; the first
// failure ends it with "Failed to create session table: {}" or "Failed to create session index: {}".
std::expected<void, AuthError> create_session_schema(SessionStatements& db, std::string_view table,
                                                     std::span<const std::string_view> indexes);

// The same on a connection of `pool`, under the schema lock; a connection or a lock that cannot
// be had fails the table step.
template <class Statements, class Pool>
SessionTask<void> create_session_schema(const Pool& pool, std::string_view table,
                                        std::span<const std::string_view> indexes) {
    std::expected<void, AuthError> created;
    const auto table_failure = [](const drivers::SqlError& error) {
        return AuthError::Generic("Failed to create session table: " + error.message);
    };
    CO_ASSIGN_OR_RETURN(auto lease, co_await pool.acquire(), table_failure);
    co_await std::move(lease).run([&](auto& connection) {
        created = with_schema_lock(connection, [&] {
            Statements statements(connection);
            return create_session_schema(statements, table, indexes);
        }, table_failure);
    });
    co_return created;
}

}  // namespace sentrel::session
