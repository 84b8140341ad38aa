#pragma once
// Ending the sessions of one client: what a write that replaces or removes a credential does,
// through the store's client index.

#include <optional>
#include <string_view>

#include "session/session_store.hpp"

namespace sentrel::session {

// Deletes the live sessions of the client (realm, user name, scheme "up"), but the one whose id
// is `kept`, and forgets the clients known to the account.
SessionTask<void> end_password_sessions(SessionStore& sessions, std::string_view realm_id, std::string_view username,
                                        std::optional<std::string_view> kept = std::nullopt);

}  // namespace sentrel::session
