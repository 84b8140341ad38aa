/*
 * Holds a realm's id, authentication parameters and age limits in seconds, with the codec table
 * that names them in encoded form.
 */
#pragma once
// A realm: the unit to which users, credentials and sessions belong.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"
#include "sentrel_client/params/realm_auth_params.hpp"

namespace sentrel_client::models {

// The realm of the administrators.
inline constexpr std::string_view admin_realm_id = "_";

inline constexpr std::int64_t default_certificate_max_age_seconds = 31'536'000;  // 365 days

struct Realm {
    std::string id;
    params::RealmAuthParams auth_params;
    // Both session ages start at 0, and the table below gives them no default, unlike the
    // certificate age.
    std::int64_t session_max_age_seconds = 0;
    std::int64_t session_max_stale_age_seconds = 0;
    std::int64_t certificate_max_age_seconds = default_certificate_max_age_seconds;

    friend bool operator==(const Realm&, const Realm&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Record<models::Realm> {
    using R = models::Realm;
    static constexpr std::string_view name = "Realm";
    // The certificate age may be missing from the input: its default comes from the same constant
    // as the member's initialiser, so a missing value reads the same as one left untouched in
    // code. Changing the constant changes both.
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("auth_params", &R::auth_params),
        field("session_max_age_seconds", &R::session_max_age_seconds),
        field("session_max_stale_age_seconds", &R::session_max_stale_age_seconds),
        field("certificate_max_age_seconds", &R::certificate_max_age_seconds)
            .defaulted([] { return models::default_certificate_max_age_seconds; }),
    };
};

}  // namespace sentrel_client::codec
