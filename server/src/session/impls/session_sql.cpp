#include "session/impls/session_sql.hpp"

#include <fmt/format.h>

#include "sql/placeholder_list.hpp"

namespace sentrel::session::session_sql {

std::string select_sessions_for_clients(std::size_t clients) {
    return fmt::format(
        "SELECT session_id, realm_id, username, auth_scheme, cookie_string, max_stale_age_seconds, "
        "max_age_seconds, created_at\n"
        "FROM session\n"
        "WHERE realm_id = ? AND stale_at > ? AND max_age_seconds > CAST(? AS DECIMAL(20)) - created_at AND ({})",
        sql::repeated("(username = ? AND auth_scheme = ?)", clients, " OR "));
}

std::string delete_sessions(std::size_t ids) {
    return fmt::format("DELETE FROM session WHERE session_id IN ({})", sql::question_marks(ids));
}

}  // namespace sentrel::session::session_sql
