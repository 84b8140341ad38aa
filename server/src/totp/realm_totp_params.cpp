/*
 * Passes a realm's algorithm name and step to TotpParams::from_realm_settings and returns its
 * result, error included.
 */
#include "totp/realm_totp_params.hpp"

namespace sentrel::totp {

std::expected<TotpParams, sentrel_client::error::AuthError> realm_params_to_totp_params(
    const sentrel_client::params::TotpRealmParams& realm_params) {
    return TotpParams::from_realm_settings(realm_params.algorithm, realm_params.step);
}

}  // namespace sentrel::totp
