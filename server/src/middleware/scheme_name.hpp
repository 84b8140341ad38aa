#pragma once
// The names of an authentication scheme: its variant name ("UsernamePassword", "Jwt", ...), as
// log events show it, and its text ("up", "jwt", ...), as tokens and answers carry it.

#include <cstddef>
#include <string_view>

#include "sentrel_client/models/auth_scheme.hpp"

namespace sentrel::middleware {

inline std::string_view auth_scheme_name(sentrel_client::models::AuthScheme scheme) {
    using Names = sentrel_client::codec::Enumeration<sentrel_client::models::AuthScheme>;
    return Names::debug_names[static_cast<std::size_t>(scheme)];
}

inline std::string_view auth_scheme_text(sentrel_client::models::AuthScheme scheme) {
    using Names = sentrel_client::codec::Enumeration<sentrel_client::models::AuthScheme>;
    return Names::texts[static_cast<std::size_t>(scheme)];
}

}  // namespace sentrel::middleware
