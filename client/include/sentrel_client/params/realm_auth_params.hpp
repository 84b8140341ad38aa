#pragma once
// The authentication methods of a realm; an absent method is not offered. Stored as the
// `auth_params` of a realm, as JSON text or a parsed JSON value.

#include <optional>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"
#include "sentrel_client/params/jwt_params.hpp"
#include "sentrel_client/params/totp_params.hpp"
#include "sentrel_client/params/username_password_params.hpp"

namespace sentrel_client::params {

struct RealmAuthParams {
    std::optional<JwtParams> jwt_params;
    std::optional<UsernamePasswordParams> username_password_params;
    std::optional<TotpRealmParams> totp_params;

    friend bool operator==(const RealmAuthParams&, const RealmAuthParams&) = default;
};

}  // namespace sentrel_client::params

namespace sentrel_client::codec {

template <>
struct Record<params::RealmAuthParams> {
    using R = params::RealmAuthParams;
    static constexpr std::string_view name = "RealmAuthParams";
    static constexpr auto fields = std::tuple{
        field("jwt_params", &R::jwt_params).written_as(Write::NullIfAbsent),
        field("username_password_params", &R::username_password_params).written_as(Write::NullIfAbsent),
        field("totp_params", &R::totp_params),
    };
};

}  // namespace sentrel_client::codec
