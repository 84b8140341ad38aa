/*
 * Nests one settings struct in a list inside another and gives each its own codec table. The
 * element's `Record` specialization stands before the outer one, so it is already declared
 * wherever the outer table needs it. The optional members carry the same mark, which has an absent
 * value written as null.
 */
#pragma once
// The identity providers whose bearer tokens a realm accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::params {

struct IdpParams {
    std::string jwt_issuer_uri;
    std::string jwks_uri;
    std::optional<std::string> jwt_audience;

    friend bool operator==(const IdpParams&, const IdpParams&) = default;
};

struct JwtParams {
    std::vector<IdpParams> idp_params;
    // The shortest time between two downloads of the realm's key sets.
    std::optional<std::int64_t> smallest_refresh_interval_seconds;

    // Vector equality depends on order, so the same providers listed in a different sequence
    // compare unequal.
    friend bool operator==(const JwtParams&, const JwtParams&) = default;
};

}  // namespace sentrel_client::params

namespace sentrel_client::codec {

template <>
struct Record<params::IdpParams> {
    using R = params::IdpParams;
    static constexpr std::string_view name = "IdpParams";
    static constexpr auto fields = std::tuple{
        field("jwt_issuer_uri", &R::jwt_issuer_uri),
        field("jwks_uri", &R::jwks_uri),
        field("jwt_audience", &R::jwt_audience).written_as(Write::NullIfAbsent),
    };
};

// The refresh interval stays a plain optional here; this table sets no default and no lower bound
// for it.
template <>
struct Record<params::JwtParams> {
    using R = params::JwtParams;
    static constexpr std::string_view name = "JwtParams";
    static constexpr auto fields = std::tuple{
        field("idp_params", &R::idp_params),
        field("smallest_refresh_interval_seconds", &R::smallest_refresh_interval_seconds)
            .written_as(Write::NullIfAbsent),
    };
};

}  // namespace sentrel_client::codec
