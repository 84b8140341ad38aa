/*
 * Ends a user's password sessions in store calls that each wait for the one before: forget the
 * known clients, list the sessions, delete them. An error stops the sequence, so a failed first
 * step leaves the sessions as they were.
 */
#include "session/client_sessions.hpp"

#include <array>
#include <string>
#include <vector>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::session {

SessionTask<void> end_password_sessions(SessionStore& sessions, std::string_view realm_id, std::string_view username,
                                        std::optional<std::string_view> kept) {
    // The clients that proved the old password are no longer known to the account.
    CO_RETURN_IF_ERROR(co_await sessions.forget_known_clients(realm_id, username));
    const std::array<AuthenticatedClientScheme, 1> client{
        AuthenticatedClientScheme{std::string(username), AuthScheme::UsernamePassword}};
    CO_ASSIGN_OR_RETURN(auto listed, co_await sessions.get_sessions_for_clients(realm_id, client));
    std::vector<std::string> ended;
    // `ended` owns the ids and lives in the coroutine frame, so the span given to delete_sessions
    // stays valid while it is awaited.
    for (auto& found : listed) {
        if (kept && found.session.session_id == *kept) continue;
        ended.push_back(std::move(found.session.session_id));
    }
    if (ended.empty()) co_return std::expected<void, AuthError>{};
    co_return co_await sessions.delete_sessions(ended);
}

}  // namespace sentrel::session
