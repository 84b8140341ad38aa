/*
 * Checks a realm's three lifetimes and then its TOTP step against fixed bounds, and answers with
 * the first violation.
 */
#include "server/endpoints/realm_lifetimes.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace sentrel::server::endpoints {

using sentrel_client::error::AuthError;

std::expected<void, AuthError> check_realm_lifetimes(const sentrel_client::models::Realm& realm) {
    const std::array<std::pair<std::string_view, std::int64_t>, 3> lifetimes{{
        {"session_max_age_seconds", realm.session_max_age_seconds},
        {"session_max_stale_age_seconds", realm.session_max_stale_age_seconds},
        {"certificate_max_age_seconds", realm.certificate_max_age_seconds},
    }};
    // Array order decides which of several bad lifetimes is reported. Both bounds are allowed: 1
    // and 315360000 pass, 0 and 315360001 are refused.
    for (const auto& [name, seconds] : lifetimes) {
        if (seconds < 1 || seconds > max_realm_lifetime_seconds)
            return std::unexpected(
                AuthError::BadRequest(fmt::format("{} must be between 1 and {}", name, max_realm_lifetime_seconds)));
    }
    const auto& totp = realm.auth_params.totp_params;
    // A realm without TOTP parameters passes; the step is looked at after the lifetimes have
    // passed.
    if (totp && (totp->step < min_totp_step_seconds || totp->step > max_totp_step_seconds))
        return std::unexpected(AuthError::BadRequest(fmt::format("totp_params.step must be between {} and {}",
                                                                 min_totp_step_seconds, max_totp_step_seconds)));
    return {};
}

}  // namespace sentrel::server::endpoints
