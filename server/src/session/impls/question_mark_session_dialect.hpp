#pragma once
// What the session store does alike on SQLite and MySQL over `Base`, the backend's shared
// dialect: the "?" statements of session_sql.hpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "session/impls/session_sql.hpp"

namespace sentrel::session {

template <class Base>
struct QuestionMarkSessionDialect : Base {
    static constexpr bool reads_alone = false;
    static constexpr std::size_t reads_batched_up_to = 0;

    static constexpr std::string_view insert_session = session_sql::insert_session;
    static constexpr std::string_view select_session = session_sql::select_session;
    static constexpr std::string_view delete_session = session_sql::delete_session;
    static constexpr std::string_view update_stale_at = session_sql::update_stale_at;
    static constexpr std::string_view delete_expired_sessions = session_sql::delete_expired_sessions;
    static constexpr std::string_view delete_sessions_for_realm = session_sql::delete_sessions_for_realm;
    static std::string select_sessions_for_clients(std::size_t clients) {
        return session_sql::select_sessions_for_clients(clients);
    }
    static std::string delete_sessions(std::size_t ids) { return session_sql::delete_sessions(ids); }
    static constexpr std::string_view select_login_failures = session_sql::select_login_failures;
    static constexpr std::string_view clear_login_failures = session_sql::clear_login_failures;
    static constexpr std::string_view delete_lapsed_login_failures = session_sql::delete_lapsed_login_failures;
};

}  // namespace sentrel::session
