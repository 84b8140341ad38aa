#pragma once
// The lifetimes a realm sets are durations that can be lived: a session that ends before it
// starts, or a code step no authenticator app offers, is refused when the realm is written.

#include <expected>

#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::server::endpoints {

// Ten years.
inline constexpr std::int64_t max_realm_lifetime_seconds = 315'360'000;
inline constexpr std::uint64_t min_totp_step_seconds = 15;
inline constexpr std::uint64_t max_totp_step_seconds = 300;

// BadRequest "{name} must be between 1 and 315360000" for the first lifetime out of that range,
// "totp_params.step must be between 15 and 300" for a TOTP step out of its own.
std::expected<void, sentrel_client::error::AuthError> check_realm_lifetimes(const sentrel_client::models::Realm& realm);

}  // namespace sentrel::server::endpoints
