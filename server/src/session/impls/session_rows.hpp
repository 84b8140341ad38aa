#pragma once
// Reading session rows, the same for every SQL session store, and the error texts of their
// steps. Columns are read in the order given; the first that cannot be read fails the read as
// "Failed to get {column}: {driver text}".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "drivers/core/sql_error.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/session_data.hpp"
#include "session/session_store.hpp"
#include "session/session_time.hpp"
#include "sql/access.hpp"

namespace sentrel::session {

using sentrel_client::error::AuthError;
using sentrel_client::models::SessionData;

// A failure within a session store operation: a driver failure, which the operation names by
// its step, or one already named (a column that cannot be read).
struct SessionFailure {
    std::variant<drivers::SqlError, AuthError> failure;
};
struct SessionFailures {
    using Error = SessionFailure;
    static SessionFailure failed(drivers::SqlError error) { return {std::move(error)}; }
};
using Sql = sql::Access<SessionFailures>;

// The failed step and the database's own text.
inline AuthError step_error(std::string_view step, const drivers::SqlError& error) {
    return AuthError::Generic(fmt::format("{}: {}", step, error.message));
}
inline AuthError step_error(std::string_view step, const SessionFailure& failure) {
    if (const auto* named = std::get_if<AuthError>(&failure.failure)) return *named;
    return step_error(step, std::get<drivers::SqlError>(failure.failure));
}
inline auto failing(std::string_view step) {
    return [step](const auto& error) { return step_error(step, error); };
}

// Reads `columns` of `row` in order; `names` names each column by its index.
template <class Row, class... T>
Sql::Result<void> read_columns(const Row& row, std::span<const std::string_view> names, sql::Into<T>... columns) {
    Sql::Result<void> result;
    const auto read = [&](auto column) -> Sql::Result<void> {
        RETURN_IF_ERROR(row.read(column), [&](const SessionFailure& failure) {
            return SessionFailure{step_error(fmt::format("Failed to get {}", names[column.column]), failure)};
        });
        return {};
    };
    (void)((result = read(columns), result.has_value()) && ...);
    return result;
}

// The columns of a listing, in the order that its statements select them.
inline constexpr std::string_view listed_columns[] = {
    "session_id", "realm_id", "username", "auth_scheme", "cookie_string", "max_stale_age_seconds",
    "max_age_seconds", "created_at", "stale_at"};

// The select list of a listing statement: listed_columns joined by ", ".
inline std::string listed_select_list() { return fmt::format("{}", fmt::join(listed_columns, ", ")); }

template <class Row>
Sql::Result<ListedSession> read_listed_session(const Row& row) {
    using sql::Into;
    ListedSession listed;
    SessionData& session = listed.session;
    RETURN_IF_ERROR(read_columns(row, listed_columns, Into{0, session.session_id}, Into{1, session.realm_id},
                                 Into{2, session.username}, Into{3, session.auth_scheme},
                                 Into{4, session.cookie_string}, Into{5, session.max_stale_age_seconds},
                                 Into{6, session.max_age_seconds}, Into{7, session.created_at},
                                 Into{8, listed.stale_at}));
    return listed;
}

// The columns of a session lookup.
inline constexpr std::string_view looked_up_columns[] = {
    "realm_id", "username", "auth_scheme", "cookie_string", "created_at", "stale_at", "max_stale_age_seconds",
    "max_age_seconds"};

// The live session of a looked-up row, or only that it has ended; reads only what it needs.
struct LookedUp {
    SessionData session;
    std::int64_t stale_at = 0;
    bool ended = false;
};

template <class Row>
Sql::Result<LookedUp> read_looked_up(const Row& row, std::string_view session_id, std::int64_t now) {
    using sql::Into;
    LookedUp found;
    found.session.session_id = session_id;
    RETURN_IF_ERROR(read_columns(row, looked_up_columns, Into{5, found.stale_at}, Into{4, found.session.created_at},
                                 Into{7, found.session.max_age_seconds}));
    found.ended = now > found.stale_at || now > saturating_add(found.session.created_at, found.session.max_age_seconds);
    if (found.ended) return found;
    RETURN_IF_ERROR(read_columns(row, looked_up_columns, Into{0, found.session.realm_id},
                                 Into{1, found.session.username}, Into{2, found.session.auth_scheme},
                                 Into{3, found.session.cookie_string}, Into{6, found.session.max_stale_age_seconds}));
    return found;
}

}  // namespace sentrel::session
