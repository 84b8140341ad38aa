/*
 * Builds the two statements whose text depends on a count: the listing joins one
 * username-and-scheme condition per client with OR, so two clients take seven bound values, and
 * the delete takes one placeholder per id.
 */
#include "session/impls/session_sql.hpp"

#include <fmt/format.h>

#include "session/impls/session_rows.hpp"
#include "sql/placeholder_list.hpp"

namespace sentrel::session::session_sql {

std::string SessionStatements::select_sessions_for_clients(std::size_t clients) {
    return fmt::format(
        "SELECT {}\n"
        "FROM session\n"
        "WHERE realm_id = ? AND stale_at > ? AND max_age_seconds > CAST(? AS DECIMAL(20)) - created_at AND ({})",
        listed_select_list(), sql::repeated("(username = ? AND auth_scheme = ?)", clients, " OR "));
}

std::string delete_sessions(std::size_t ids) {
    return fmt::format("DELETE FROM session WHERE session_id IN ({})", sql::question_marks(ids));
}

}  // namespace sentrel::session::session_sql
