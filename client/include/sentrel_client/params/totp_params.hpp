#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::params {

// The hash of TOTP codes when a realm names none.
std::string default_totp_algorithm();

inline constexpr std::uint64_t default_totp_step_seconds = 30;

// A realm's TOTP settings; the algorithm name is kept as given.
struct TotpRealmParams {
    std::string algorithm = default_totp_algorithm();
    std::uint64_t step = default_totp_step_seconds;

    friend bool operator==(const TotpRealmParams&, const TotpRealmParams&) = default;
};

}  // namespace sentrel_client::params

namespace sentrel_client::codec {

template <>
struct Record<params::TotpRealmParams> {
    using R = params::TotpRealmParams;
    static constexpr std::string_view name = "TotpRealmParams";
    static constexpr auto fields = std::tuple{
        field("algorithm", &R::algorithm).defaulted(&params::default_totp_algorithm),
        field("step", &R::step).defaulted([] { return params::default_totp_step_seconds; }),
    };
};

}  // namespace sentrel_client::codec
