#pragma once
// The realms, clients and helpers that the session store tests share.

#include <cstdint>
#include <string>
#include <vector>

#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/realm.hpp"
#include "session/session_store.hpp"

namespace sentrel::testing {

// The second of the login in most cases.
inline constexpr std::int64_t login_second = 1'700'000'000;
// The login second, short, for tables of times around it.
inline constexpr std::int64_t T = login_second;

inline sentrel_client::models::Realm realm(std::string id, std::int64_t max_age, std::int64_t max_stale_age) {
    sentrel_client::models::Realm made;
    made.id = std::move(id);
    made.session_max_age_seconds = max_age;
    made.session_max_stale_age_seconds = max_stale_age;
    return made;
}

inline const sentrel_client::models::AuthenticatedClientScheme alice{"alice",
                                                                     sentrel_client::models::AuthScheme::UsernamePassword};
inline const sentrel_client::models::AuthenticatedClientScheme alice_jwt{"alice", sentrel_client::models::AuthScheme::Jwt};
inline const sentrel_client::models::AuthenticatedClientScheme bob{"bob",
                                                                   sentrel_client::models::AuthScheme::UsernamePassword};

// The session ids, in the order of the list.
inline std::vector<std::string> ids(const std::vector<session::ListedSession>& sessions) {
    std::vector<std::string> names;
    for (const auto& listed : sessions) names.push_back(listed.session.session_id);
    return names;
}

}  // namespace sentrel::testing
