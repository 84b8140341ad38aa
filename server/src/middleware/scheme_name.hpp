#pragma once
// The variant name of an authentication scheme ("UsernamePassword", "Jwt", ...), as log events
// show it.

#include <cstddef>
#include <string_view>

#include "sentrel_client/models/auth_scheme.hpp"

namespace sentrel::middleware {

inline std::string_view auth_scheme_name(sentrel_client::models::AuthScheme scheme) {
    using Names = sentrel_client::codec::Enumeration<sentrel_client::models::AuthScheme>;
    return Names::debug_names[static_cast<std::size_t>(scheme)];
}

}  // namespace sentrel::middleware
