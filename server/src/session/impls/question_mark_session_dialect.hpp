#pragma once
// What the session store does alike on SQLite and MySQL over `Base`, the backend's shared
// dialect: the "?" statements of session_sql.hpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "session/impls/login_throttle_sql.hpp"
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
    static constexpr std::string_view delete_scheme_sessions_for_realm = session_sql::delete_scheme_sessions_for_realm;
    static std::string select_sessions_for_clients(std::size_t clients) {
        return session_sql::select_sessions_for_clients(clients);
    }
    static std::string delete_sessions(std::size_t ids) { return session_sql::delete_sessions(ids); }

    static constexpr std::string_view select_throttled_client = login_throttle_sql::select_client;
    static constexpr std::string_view select_throttled_account = login_throttle_sql::select_account;
    static constexpr std::string_view select_known_client = login_throttle_sql::select_known_client;
    static constexpr std::string_view take_back_client = login_throttle_sql::take_back_client;
    static constexpr std::string_view take_back_account = login_throttle_sql::take_back_account;
    static constexpr std::string_view clear_throttled_client = login_throttle_sql::clear_client;
    static constexpr std::string_view forget_known_clients = login_throttle_sql::forget_known_clients;
    static constexpr std::string_view clear_clients_of_user = login_throttle_sql::clear_clients_of_user;
    static constexpr std::string_view clear_account_of_user = login_throttle_sql::clear_account_of_user;
    static constexpr std::string_view delete_lapsed_clients = login_throttle_sql::delete_lapsed_clients;
    static constexpr std::string_view delete_closed_accounts = login_throttle_sql::delete_closed_accounts;
    static constexpr std::string_view delete_forgotten_clients = login_throttle_sql::delete_forgotten_clients;
    static auto charge_account_arguments(const login_throttle_sql::ChargeValues& values) {
        return login_throttle_sql::question_mark_charge_account_arguments(values);
    }
};

}  // namespace sentrel::session
