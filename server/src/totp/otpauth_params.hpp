#pragma once
// The code parameters that a stored otpauth URL names, so that an enrolment's codes are checked
// as its authenticator makes them, whichever realm the user logs in to.

#include <expected>
#include <optional>
#include <string_view>

#include "sentrel_client/error/auth_error.hpp"
#include "totp/totp_params.hpp"

namespace sentrel::totp {

// Nothing when the URL names none of algorithm, digits and period (an enrolment stored before
// they were all written); else the parameters it names, the defaults for those it leaves out.
// A repeated parameter or a value the engine cannot use is an AuthError::Totp naming it.
std::expected<std::optional<TotpParams>, sentrel_client::error::AuthError> otpauth_url_params(std::string_view url);

}  // namespace sentrel::totp
