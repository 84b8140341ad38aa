/*
 * Pairs a plain struct with a `Record` specialization that ties each member to its field name, so
 * generic codec code can walk a session through one table. The struct and the table have to change
 * together: a member added only to the struct takes part in equality but stays unknown to the
 * codec.
 */
#pragma once
// A stored session. `auth_scheme` holds the scheme's JSON text, quotation marks included
// ("\"up\""), as the session stores keep it.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::models {

struct SessionData {
    std::string session_id;
    std::string realm_id;
    std::string username;
    std::string auth_scheme;
    std::string cookie_string;
    std::int64_t max_stale_age_seconds = 0;
    std::int64_t max_age_seconds = 0;
    std::int64_t created_at = 0;

    // Compares the cookie string and times too, so sessions that differ only in `created_at` are
    // unequal.
    friend bool operator==(const SessionData&, const SessionData&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Record<models::SessionData> {
    using R = models::SessionData;
    static constexpr std::string_view name = "SessionData";
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id),
        field("realm_id", &R::realm_id),
        field("username", &R::username),
        field("auth_scheme", &R::auth_scheme),
        field("cookie_string", &R::cookie_string).shown_as(Shown::Masked),
        field("max_stale_age_seconds", &R::max_stale_age_seconds),
        field("max_age_seconds", &R::max_age_seconds),
        field("created_at", &R::created_at),
    };
};

}  // namespace sentrel_client::codec
