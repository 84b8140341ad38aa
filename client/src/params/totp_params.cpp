/*
 * Supplies SHA1 as the default algorithm name for TOTP parameters.
 */
#include "sentrel_client/params/totp_params.hpp"

namespace sentrel_client::params {

std::string default_totp_algorithm() { return "SHA1"; }

}  // namespace sentrel_client::params
