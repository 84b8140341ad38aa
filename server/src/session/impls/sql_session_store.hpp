#pragma once
// The logic of the session stores on a database server (PostgreSQL, MySQL): the six operations
// with their steps, bound values, column reads and error texts, over a dialect (the statement
// texts) and a driver hook that runs one statement on a pooled connection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/session_store.hpp"
#include "session/session_time.hpp"
#include "sql/sql_error.hpp"

namespace sentrel::session {

// The statements of one SQL dialect, their lines joined by line feeds.
struct SessionDialect {
    std::string_view insert_session;
    // Columns: realm_id, username, auth_scheme, cookie_string, created_at, stale_at,
    // max_stale_age_seconds, max_age_seconds.
    std::string_view select_session;
    std::string_view delete_session;
    std::string_view update_stale_at;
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
    virtual std::expected<std::string, SqlError> text(std::size_t row, int column) const = 0;
    virtual std::expected<std::int64_t, SqlError> int64(std::size_t row, int column) const = 0;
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

protected:
    SqlSessionStore(const SessionDialect& dialect, UnixClock clock) : dialect_(dialect), clock_(std::move(clock)) {}

    // Runs one statement on a pooled connection; a connection that cannot be had is an error
    // like a failed statement.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, SqlError>> run(
        std::string_view sql, std::span<const SessionSqlValue> params) const = 0;

private:
    boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, AuthError>> run_step(
        std::string_view step, std::string_view sql, std::span<const SessionSqlValue> params) const;

    const SessionDialect& dialect_;
    UnixClock clock_;
};

}  // namespace sentrel::session
