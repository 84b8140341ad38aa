#pragma once

#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::params {

// A realm's username and password settings.
struct UsernamePasswordParams {
    // Whether a credential marked for a password change still logs in.
    bool allow_expired_passwords = false;

    friend bool operator==(const UsernamePasswordParams&, const UsernamePasswordParams&) = default;
};

}  // namespace sentrel_client::params

namespace sentrel_client::codec {

template <>
struct Record<params::UsernamePasswordParams> {
    using R = params::UsernamePasswordParams;
    static constexpr std::string_view name = "UsernamePasswordParams";
    static constexpr auto fields = std::tuple{field("allow_expired_passwords", &R::allow_expired_passwords)};
};

}  // namespace sentrel_client::codec
