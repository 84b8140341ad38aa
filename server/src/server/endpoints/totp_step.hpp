#pragma once
// The TOTP step of a username and password check, shared by the login and the password change:
// an enrolled user must send a code of a step later than the last one accepted.

#include <optional>
#include <string>

#include "database/totp_store.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/realm.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::middleware {
class AccountThrottle;
}  // namespace sentrel::middleware

namespace sentrel::server::endpoints {

// What an enrolled user without a code is answered: the login asks for the code (200
// "TotpRequired"), the password change refuses as for a wrong code.
enum class MissingTotpCode : std::uint8_t { ask_for_it, refuse };

// Nothing when the check may go on, else the answer that ends it. A wrong or reused code is
// refused 401 "Invalid TOTP code" and counts as a failed login.
// A code is charged to the account throttle unless the request's password was.
Answer<std::optional<http::Response>> totp_step(http::Request& request, database::TotpStore& totp_store,
                                                const middleware::AccountThrottle& throttle,
                                                const sentrel_client::models::Realm& realm,
                                                const sentrel_client::models::AuthenticatedClientScheme& client,
                                                const std::optional<std::string>& code, MissingTotpCode missing);

}  // namespace sentrel::server::endpoints
