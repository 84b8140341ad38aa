#pragma once
// Reading session rows, the same for every SQL session store: a row is anything that reads a
// column as text (`text(i)`) or as a 64-bit integer (`int64(i)`), each with the driver's error.
// Columns are read in the order given; the first that cannot be read fails the read as
// "Failed to get {column}: {driver text}".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "drivers/core/sql_error.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/session_data.hpp"
#include "session/session_time.hpp"

namespace sentrel::session {

using sentrel_client::error::AuthError;
using sentrel_client::models::SessionData;

// The failed step and the database's own text.
inline AuthError step_error(std::string_view step, const drivers::SqlError& error) {
    return AuthError::Generic(fmt::format("{}: {}", step, error.message));
}
inline auto failing(std::string_view step) {
    return [step](const drivers::SqlError& error) { return step_error(step, error); };
}

// A column of a row and the field it is read into; `name` names it in the error.
template <class T>
struct Column {
    int index;
    std::string_view name;
    T& target;
};

template <class Row>
std::expected<void, AuthError> read_column(const Row& row, const Column<std::string>& column) {
    ASSIGN_OR_RETURN(column.target, row.text(column.index), failing(fmt::format("Failed to get {}", column.name)));
    return {};
}
template <class Row>
std::expected<void, AuthError> read_column(const Row& row, const Column<std::int64_t>& column) {
    ASSIGN_OR_RETURN(column.target, row.int64(column.index), failing(fmt::format("Failed to get {}", column.name)));
    return {};
}

template <class Row, class... T>
std::expected<void, AuthError> read_columns(const Row& row, const Column<T>&... columns) {
    std::expected<void, AuthError> result;
    (void)((result = read_column(row, columns), result.has_value()) && ...);
    return result;
}

// A row of a listing: session_id, realm_id, username, auth_scheme, cookie_string,
// max_stale_age_seconds, max_age_seconds, created_at.
template <class Row>
std::expected<SessionData, AuthError> read_listed_session(const Row& row) {
    SessionData session;
    RETURN_IF_ERROR(read_columns(row, Column<std::string>{0, "session_id", session.session_id},
                                 Column<std::string>{1, "realm_id", session.realm_id},
                                 Column<std::string>{2, "username", session.username},
                                 Column<std::string>{3, "auth_scheme", session.auth_scheme},
                                 Column<std::string>{4, "cookie_string", session.cookie_string},
                                 Column<std::int64_t>{5, "max_stale_age_seconds", session.max_stale_age_seconds},
                                 Column<std::int64_t>{6, "max_age_seconds", session.max_age_seconds},
                                 Column<std::int64_t>{7, "created_at", session.created_at}));
    return session;
}

// The live session of a looked-up row (the columns of the session lookup), or only that it has
// ended; reads only what it needs.
struct LookedUp {
    SessionData session;
    std::int64_t stale_at = 0;
    bool ended = false;
};

template <class Row>
std::expected<LookedUp, AuthError> read_looked_up(const Row& row, std::string_view session_id, std::int64_t now) {
    LookedUp found;
    found.session.session_id = session_id;
    RETURN_IF_ERROR(read_columns(row, Column<std::int64_t>{5, "stale_at", found.stale_at},
                                 Column<std::int64_t>{4, "created_at", found.session.created_at},
                                 Column<std::int64_t>{7, "max_age_seconds", found.session.max_age_seconds}));
    found.ended = now > found.stale_at || now > saturating_add(found.session.created_at, found.session.max_age_seconds);
    if (found.ended) return found;
    RETURN_IF_ERROR(read_columns(row, Column<std::string>{0, "realm_id", found.session.realm_id},
                                 Column<std::string>{1, "username", found.session.username},
                                 Column<std::string>{2, "auth_scheme", found.session.auth_scheme},
                                 Column<std::string>{3, "cookie_string", found.session.cookie_string},
                                 Column<std::int64_t>{6, "max_stale_age_seconds",
                                                      found.session.max_stale_age_seconds}));
    return found;
}

}  // namespace sentrel::session
