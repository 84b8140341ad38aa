#pragma once

#include <expected>

#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/params/totp_params.hpp"
#include "totp/totp_params.hpp"

namespace sentrel::totp {

// The generator parameters of a realm's TOTP settings.
std::expected<TotpParams, sentrel_client::error::AuthError> realm_params_to_totp_params(
    const sentrel_client::params::TotpRealmParams& realm_params);

}  // namespace sentrel::totp
