/*
 * Runs the session operations through a SessionStatements connection that carries its dialect as
 * data: the SQL text, the way a session is read and the form of an id list are looked up at run
 * time. An operation takes the time if it needs it, builds a flat list of SessionSqlValue in
 * placeholder order and passes a function to on_connection, which runs it and keeps its result. A
 * read is either separate steps or one statement whose row is judged again. With alone_read_ set,
 * get_session goes through run_alone and does not ask the dialect.
 */
#include "session/impls/sql_session_store.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/session_rows.hpp"

namespace sentrel::session {
namespace {

template <class T>
using Result = std::expected<T, AuthError>;

// Bound values in order; built outside the coroutine bodies, where GCC 12 mishandles braced lists.
template <class... Args>
std::vector<SessionSqlValue> values(Args... args) {
    // The order of the arguments is the order of the placeholders. Text comes in as views, and the
    // callers keep the strings behind them in locals that outlast the run.
    std::vector<SessionSqlValue> list;
    list.reserve(sizeof...(args));
    (list.emplace_back(args), ...);
    return list;
}

// One row of a result, in the shape the shared row readers take.
struct ResultRow {
    // Refers to the result without owning it, so the rows must outlive this object. `index` is not
    // checked here and has to be below rows.size().
    const SessionRows& rows;
    std::size_t index;
    auto text(int column) const { return rows.text(index, column); }
    auto int64(int column) const { return rows.int64(index, column); }
};

std::vector<SessionSqlValue> client_values(std::string_view realm_id, std::int64_t now,
                                           std::span<const AuthenticatedClientScheme> clients,
                                           const std::vector<std::string>& schemes) {
    // Three fixed values, then a pair per client, so two clients give seven. `schemes` must hold
    // the text for each client at the same index.
    auto list = values(realm_id, now, now);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        list.emplace_back(std::string_view(clients[i].username));
        list.emplace_back(std::string_view(schemes[i]));
    }
    return list;
}

std::vector<SessionSqlValue> id_values(std::span<const std::string> session_ids, bool as_array) {
    // As an array the whole list is a single value, whatever its length; otherwise each id is a
    // value of its own. The form has to fit the text that the dialect's delete_sessions gives.
    if (as_array) return values(session_ids);
    std::vector<SessionSqlValue> list;
    for (const auto& id : session_ids) list.emplace_back(std::string_view(id));
    return list;
}

// Errors leave here as an AuthError for the named step, so the functions above it pass them on
// unchanged.
Result<std::unique_ptr<SessionRows>> run_step(SessionStatements& db, std::string_view step, std::string_view sql,
                                              std::span<const SessionSqlValue> params) {
    ASSIGN_OR_RETURN(auto rows, db.run(sql, params), failing(step));
    return rows;
}

Result<void> execute_step(SessionStatements& db, std::string_view step, std::string_view sql,
                          std::span<const SessionSqlValue> params) {
    RETURN_IF_ERROR(run_step(db, step, sql, params));
    return {};
}

// The lookup, then the delete of an ended session or the move of a live one's idle deadline, as
// separate statements (no transaction). A deadline that would not move is not written: reads
// within one second, or of a session whose idle deadline is its absolute end.
Result<std::optional<SessionData>> read_and_slide(SessionStatements& db, const SessionReadSteps& steps,
                                                  std::string_view session_id, std::int64_t now) {
    // Serves both the lookup and the delete, which bind the id and nothing else.
    const auto by_id = values(session_id);
    ASSIGN_OR_RETURN(const auto rows, run_step(db, "Failed to fetch session", steps.select_session, by_id));
    if (rows->size() == 0) return std::nullopt;
    ASSIGN_OR_RETURN(auto found, read_looked_up(ResultRow{*rows, 0}, session_id, now));
    if (found.ended) {
        RETURN_IF_ERROR(execute_step(db, "Failed to delete expired session", steps.delete_session, by_id));
        return std::nullopt;
    }
    // Reached only by a live session. If the row holds 1600 and the next deadline is 1660, the
    // update runs before the session is returned, and its failure fails the read.
    const std::int64_t next_stale_at = next_idle_deadline(found.session, now);
    if (next_stale_at != found.stale_at) {
        RETURN_IF_ERROR(execute_step(db, "Failed to update session stale_at", steps.update_stale_at,
                                     values(next_stale_at, session_id)));
    }
    return std::move(found.session);
}

// The same in one statement: the database judges and writes, and the row it yields is judged
// again here by the same rule, to tell a live session from one that the statement deleted.
std::vector<SessionSqlValue> read_values(const SessionReadAtOnce& read, std::string_view session_id,
                                         std::int64_t now) {
    // Follows the dialect's list: session_id, now, now gives three values. A parameter other than
    // session_id is bound as the time, so a new kind of ReadParameter needs a branch of its own
    // here.
    std::vector<SessionSqlValue> params;
    for (const auto parameter : read.parameters) {
        if (parameter == ReadParameter::session_id) {
            params.emplace_back(session_id);
        } else {
            params.emplace_back(now);
        }
    }
    return params;
}

// Turns the statement's result into the answer: no row and an ended session both become an empty
// optional, while a row that cannot be read is an error.
Result<std::optional<SessionData>> judge_read(const SessionRows& rows, std::string_view session_id, std::int64_t now) {
    if (rows.size() == 0) return std::nullopt;
    ASSIGN_OR_RETURN(auto found, read_looked_up(ResultRow{rows, 0}, session_id, now));
    if (found.ended) return std::nullopt;
    return std::move(found.session);
}

Result<std::optional<SessionData>> read_and_slide(SessionStatements& db, const SessionReadAtOnce& read,
                                                  std::string_view session_id, std::int64_t now) {
    ASSIGN_OR_RETURN(const auto rows,
                     run_step(db, "Failed to fetch session", read.read_and_slide, read_values(read, session_id, now)));
    return judge_read(*rows, session_id, now);
}

}  // namespace

// Two kinds of failure meet here. If the connection fails, the error is worded with `first_step`;
// an error from `work` already names the step that failed inside it and is returned as it is.
template <class T, class F>
boost::asio::awaitable<std::expected<T, AuthError>> SqlSessionStore::on_connection(std::string_view first_step,
                                                                                   F work) const {
    // Starts out as a success with an empty value. That value cannot leak out as an answer,
    // because a failed connection returns before it is read.
    Result<T> result;
    CO_RETURN_IF_ERROR(co_await with_connection([&](SessionStatements& db) { result = work(db); }),
                       failing(first_step));
    co_return result;
}

SessionTask<void> SqlSessionStore::upsert_session(std::string_view session_id, const Realm& realm,
                                                  const AuthenticatedClientScheme& client,
                                                  std::string_view cookie_string) {
    constexpr std::string_view step = "Failed to insert session";
    const std::int64_t now = clock_();
    const std::string scheme = scheme_text(client.auth_scheme);
    // Nine values in the column order of insert_session. stale_at is the time plus the idle limit,
    // 1000 + 600 = 1600 for example, held at the 64-bit limit if the sum would pass it; the time
    // itself comes last, as created_at.
    const auto params = values(session_id, std::string_view(realm.id), std::string_view(client.username),
                               std::string_view(scheme), cookie_string,
                               saturating_add(now, realm.session_max_stale_age_seconds),
                               realm.session_max_stale_age_seconds, realm.session_max_age_seconds, now);
    co_return co_await on_connection<void>(
        step, [&](SessionStatements& db) { return execute_step(db, step, db.dialect().insert_session, params); });
}

// Hands back the plain SqlError for a failed connection as well as a failed statement, which
// leaves the wording of the step to its callers.
boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, drivers::SqlError>> SqlSessionStore::run_alone(
    std::string_view sql, std::span<const SessionSqlValue> params) const {
    std::expected<std::unique_ptr<SessionRows>, drivers::SqlError> rows;
    CO_RETURN_IF_ERROR(co_await with_connection([&](SessionStatements& db) { rows = db.run(sql, params); }));
    co_return rows;
}

SessionTask<std::optional<SessionData>> SqlSessionStore::get_session(std::string_view session_id) {
    const std::int64_t now = clock_();
    if (alone_read_) {
        // Built before there is a connection, which is possible because alone_read_ already names
        // the statement and its parameters.
        const auto params = read_values(*alone_read_, session_id, now);
        const auto rows = co_await run_alone(alone_read_->read_and_slide, params);
        if (!rows) co_return std::unexpected(failing("Failed to fetch session")(rows.error()));
        co_return judge_read(**rows, session_id, now);
    }
    co_return co_await on_connection<std::optional<SessionData>>(
        "Failed to fetch session", [&](SessionStatements& db) {
            // The dialect's `read` holds one of two types, and std::visit picks the read_and_slide
            // overload for it. The dialect is known only through the connection, so the choice is
            // made inside the function.
            return std::visit([&](const auto& read) { return read_and_slide(db, read, session_id, now); },
                              db.dialect().read);
        });
}

SessionTask<std::vector<SessionData>> SqlSessionStore::get_sessions_for_clients(
    std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) {
    if (clients.empty()) co_return std::vector<SessionData>{};
    constexpr std::string_view step = "Failed to fetch sessions";
    const std::int64_t now = clock_();
    std::vector<std::string> schemes;
    schemes.reserve(clients.size());
    for (const auto& client : clients) schemes.push_back(scheme_text(client.auth_scheme));
    const auto params = client_values(realm_id, now, clients, schemes);
    co_return co_await on_connection<std::vector<SessionData>>(
        step, [&](SessionStatements& db) -> Result<std::vector<SessionData>> {
            const std::string sql = db.dialect().select_sessions_for_clients(clients.size());
            ASSIGN_OR_RETURN(const auto rows, run_step(db, step, sql, params));
            std::vector<SessionData> sessions;
            sessions.reserve(rows->size());
            for (std::size_t row = 0; row < rows->size(); ++row) {
                // A row that cannot be read fails the whole listing; no partial list is returned.
                ASSIGN_OR_RETURN(auto session, read_listed_session(ResultRow{*rows, row}));
                sessions.push_back(std::move(session));
            }
            return sessions;
        });
}

SessionTask<void> SqlSessionStore::delete_sessions(std::span<const std::string> requested_ids) {
    // No stored id holds a NUL byte, and the drivers cannot carry one: such ids are not stored
    // and are ignored like any other.
    std::vector<std::string> session_ids;
    std::ranges::copy_if(requested_ids, std::back_inserter(session_ids),
                         [](const std::string& id) { return id.find('\0') == std::string::npos; });
    if (session_ids.empty()) co_return Result<void>{};
    constexpr std::string_view step = "Failed to delete sessions";
    co_return co_await on_connection<void>(step, [&](SessionStatements& db) {
        const SessionDialect& dialect = db.dialect();
        // The placeholder count and the values must both come from the filtered list, since a
        // length taken from requested_ids could differ.
        return execute_step(db, step, dialect.delete_sessions(session_ids.size()),
                            id_values(session_ids, dialect.session_ids_as_array));
    });
}

SessionTask<void> SqlSessionStore::delete_expired_sessions() {
    constexpr std::string_view step = "Failed to delete expired sessions";
    const std::int64_t now = clock_();
    // The time is bound twice: for the idle deadline and for the age since creation.
    const auto params = values(now, now);
    co_return co_await on_connection<void>(
        step, [&](SessionStatements& db) {
            return execute_step(db, step, db.dialect().delete_expired_sessions, params);
        });
}

// Creates the table before its indexes, which refer to it. The first failure ends the work, and
// the indexes after it are not tried.
std::expected<void, AuthError> create_session_schema(SessionStatements& db, std::string_view table,
                                                     std::span<const std::string_view> indexes) {
    RETURN_IF_ERROR(execute_step(db, "Failed to create session table", table, {}));
    for (const auto index : indexes) RETURN_IF_ERROR(execute_step(db, "Failed to create session index", index, {}));
    return {};
}

SessionTask<void> SqlSessionStore::delete_sessions_for_realm(std::string_view realm_id) {
    constexpr std::string_view step = "Failed to delete sessions for realm";
    const auto params = values(realm_id);
    co_return co_await on_connection<void>(
        step, [&](SessionStatements& db) {
            return execute_step(db, step, db.dialect().delete_sessions_for_realm, params);
        });
}

SessionTask<void> SqlSessionStore::ping() {
    // Only whether the statement ran is of interest; the rows are not looked at.
    const auto rows = co_await run_alone("SELECT 1", {});
    if (!rows) co_return std::unexpected(failing("Failed to ping the session store")(rows.error()));
    co_return Result<void>{};
}

}  // namespace sentrel::session
