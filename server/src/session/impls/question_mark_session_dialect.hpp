#pragma once
// What the session store does alike on SQLite and MySQL over `Base`, the backend's shared
// dialect: the statements of session_sql.hpp and login_throttle_sql.hpp, and the id list of
// delete_sessions as one placeholder per id.

#include <cstddef>
#include <string>

#include "session/impls/login_throttle_sql.hpp"
#include "session/impls/session_sql.hpp"

namespace sentrel::session {

template <class Base>
struct QuestionMarkSessionDialect : Base, session_sql::SessionStatements, login_throttle_sql::ThrottleStatements {
    static constexpr bool reads_alone = false;
    static constexpr std::size_t reads_batched_up_to = 0;

    static std::string delete_sessions(std::size_t ids) { return session_sql::delete_sessions(ids); }
};

}  // namespace sentrel::session
