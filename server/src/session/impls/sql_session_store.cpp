#include "session/impls/sql_session_store.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace sentrel::session {
namespace {

template <class T>
using Result = std::expected<T, AuthError>;

// The failed step and the database's own text.
std::unexpected<AuthError> failed(std::string_view step, const SqlError& error) {
    return std::unexpected(AuthError::Generic(fmt::format("{}: {}", step, error.message)));
}

// Bound values in order; built outside the coroutine bodies, where GCC 12 mishandles braced lists.
template <class... Args>
std::vector<SessionSqlValue> values(Args... args) {
    std::vector<SessionSqlValue> list;
    list.reserve(sizeof...(args));
    (list.emplace_back(args), ...);
    return list;
}

// A column of a row and the field it is read into; `name` names it in the error.
template <class T>
struct Column {
    int index;
    std::string_view name;
    T& target;
};

std::expected<std::string, SqlError> read_value(const SessionRows& rows, std::size_t row, int index, std::string&) {
    return rows.text(row, index);
}
std::expected<std::int64_t, SqlError> read_value(const SessionRows& rows, std::size_t row, int index,
                                                 std::int64_t&) {
    return rows.int64(row, index);
}

template <class T>
Result<void> read_column(const SessionRows& rows, std::size_t row, const Column<T>& column) {
    auto value = read_value(rows, row, column.index, column.target);
    if (!value) return failed(fmt::format("Failed to get {}", column.name), value.error());
    column.target = std::move(*value);
    return {};
}

// Reads the columns in the order given and stops at the first that cannot be read.
template <class... T>
Result<void> read_columns(const SessionRows& rows, std::size_t row, const Column<T>&... columns) {
    Result<void> result;
    (void)((result = read_column(rows, row, columns), result.has_value()) && ...);
    return result;
}

Result<SessionData> read_listed_session(const SessionRows& rows, std::size_t row) {
    SessionData session;
    auto read = read_columns(rows, row, Column<std::string>{0, "session_id", session.session_id},
                             Column<std::string>{1, "realm_id", session.realm_id},
                             Column<std::string>{2, "username", session.username},
                             Column<std::string>{3, "auth_scheme", session.auth_scheme},
                             Column<std::string>{4, "cookie_string", session.cookie_string},
                             Column<std::int64_t>{5, "max_stale_age_seconds", session.max_stale_age_seconds},
                             Column<std::int64_t>{6, "max_age_seconds", session.max_age_seconds},
                             Column<std::int64_t>{7, "created_at", session.created_at});
    if (!read) return std::unexpected(std::move(read.error()));
    return session;
}

// The live session of a looked-up row, or nothing when it has ended; reads only what it needs.
struct LookedUp {
    SessionData session;
    bool ended = false;
};

Result<LookedUp> read_looked_up(const SessionRows& rows, std::string_view session_id, std::int64_t now) {
    LookedUp found;
    found.session.session_id = session_id;
    std::int64_t stale_at = 0;
    auto deadlines = read_columns(rows, 0, Column<std::int64_t>{5, "stale_at", stale_at},
                                  Column<std::int64_t>{4, "created_at", found.session.created_at},
                                  Column<std::int64_t>{7, "max_age_seconds", found.session.max_age_seconds});
    if (!deadlines) return std::unexpected(std::move(deadlines.error()));
    found.ended = now > stale_at || now > saturating_add(found.session.created_at, found.session.max_age_seconds);
    if (found.ended) return found;
    auto rest = read_columns(rows, 0, Column<std::string>{0, "realm_id", found.session.realm_id},
                             Column<std::string>{1, "username", found.session.username},
                             Column<std::string>{2, "auth_scheme", found.session.auth_scheme},
                             Column<std::string>{3, "cookie_string", found.session.cookie_string},
                             Column<std::int64_t>{6, "max_stale_age_seconds", found.session.max_stale_age_seconds});
    if (!rest) return std::unexpected(std::move(rest.error()));
    return found;
}

std::vector<SessionSqlValue> client_values(std::string_view realm_id, std::int64_t now,
                                           std::span<const AuthenticatedClientScheme> clients,
                                           const std::vector<std::string>& schemes) {
    auto list = values(realm_id, now, now);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        list.emplace_back(std::string_view(clients[i].username));
        list.emplace_back(std::string_view(schemes[i]));
    }
    return list;
}

std::vector<SessionSqlValue> id_values(std::span<const std::string> session_ids, bool as_array) {
    if (as_array) return values(session_ids);
    std::vector<SessionSqlValue> list;
    for (const auto& id : session_ids) list.emplace_back(std::string_view(id));
    return list;
}

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, AuthError>> SqlSessionStore::run_step(
    std::string_view step, std::string_view sql, std::span<const SessionSqlValue> params) const {
    auto rows = co_await run(sql, params);
    if (!rows) co_return failed(step, rows.error());
    co_return std::move(*rows);
}

SessionTask<void> SqlSessionStore::upsert_session(std::string_view session_id, const Realm& realm,
                                                  const AuthenticatedClientScheme& client,
                                                  std::string_view cookie_string) {
    const std::int64_t now = clock_();
    const std::string scheme = scheme_text(client.auth_scheme);
    const auto params = values(session_id, std::string_view(realm.id), std::string_view(client.username),
                               std::string_view(scheme), cookie_string,
                               saturating_add(now, realm.session_max_stale_age_seconds),
                               realm.session_max_stale_age_seconds, realm.session_max_age_seconds, now);
    auto done = co_await run_step("Failed to insert session", dialect_.insert_session, params);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void>{};
}

// The lookup, then the delete of an ended session or the move of a live one's idle deadline, as
// separate statements (no transaction).
SessionTask<std::optional<SessionData>> SqlSessionStore::get_session(std::string_view session_id) {
    const std::int64_t now = clock_();
    const auto by_id = values(session_id);
    auto rows = co_await run_step("Failed to fetch session", dialect_.select_session, by_id);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if ((*rows)->size() == 0) co_return std::optional<SessionData>{};
    auto found = read_looked_up(**rows, session_id, now);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->ended) {
        auto deleted = co_await run_step("Failed to delete expired session", dialect_.delete_session, by_id);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
        co_return std::optional<SessionData>{};
    }
    const auto& session = found->session;
    const std::int64_t next_stale_at = std::min(saturating_add(session.created_at, session.max_age_seconds),
                                                saturating_add(now, session.max_stale_age_seconds));
    const auto slide = values(next_stale_at, session_id);
    auto slid = co_await run_step("Failed to update session stale_at", dialect_.update_stale_at, slide);
    if (!slid) co_return std::unexpected(std::move(slid.error()));
    co_return std::optional<SessionData>(std::move(found->session));
}

SessionTask<std::vector<SessionData>> SqlSessionStore::get_sessions_for_clients(
    std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) {
    if (clients.empty()) co_return std::vector<SessionData>{};
    const std::int64_t now = clock_();
    std::vector<std::string> schemes;
    schemes.reserve(clients.size());
    for (const auto& client : clients) schemes.push_back(scheme_text(client.auth_scheme));
    const std::string sql = dialect_.select_sessions_for_clients(clients.size());
    const auto params = client_values(realm_id, now, clients, schemes);
    auto rows = co_await run_step("Failed to fetch sessions", sql, params);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<SessionData> sessions;
    sessions.reserve((*rows)->size());
    for (std::size_t row = 0; row < (*rows)->size(); ++row) {
        auto session = read_listed_session(**rows, row);
        if (!session) co_return std::unexpected(std::move(session.error()));
        sessions.push_back(std::move(*session));
    }
    co_return sessions;
}

SessionTask<void> SqlSessionStore::delete_sessions(std::span<const std::string> requested_ids) {
    // No stored id holds a NUL byte, and the drivers cannot carry one: such ids are not stored
    // and are ignored like any other.
    std::vector<std::string> session_ids;
    std::ranges::copy_if(requested_ids, std::back_inserter(session_ids),
                         [](const std::string& id) { return id.find('\0') == std::string::npos; });
    if (session_ids.empty()) co_return Result<void>{};
    const std::string sql = dialect_.delete_sessions(session_ids.size());
    const auto params = id_values(session_ids, dialect_.session_ids_as_array);
    auto done = co_await run_step("Failed to delete sessions", sql, params);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void>{};
}

SessionTask<void> SqlSessionStore::delete_expired_sessions() {
    const std::int64_t now = clock_();
    const auto params = values(now, now);
    auto done = co_await run_step("Failed to delete expired sessions", dialect_.delete_expired_sessions, params);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void>{};
}

SessionTask<void> SqlSessionStore::delete_sessions_for_realm(std::string_view realm_id) {
    const auto params = values(realm_id);
    auto done = co_await run_step("Failed to delete sessions for realm", dialect_.delete_sessions_for_realm, params);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void>{};
}

}  // namespace sentrel::session
