#pragma once
// A signed-in user's own password change, the one way forward for a password marked for change
// in a realm that refuses expired passwords.

#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/blocking_pool.hpp"
#include "sentrel_client/models/login.hpp"
#include "server/endpoints/handler_support.hpp"
#include "server/endpoints/secret_body.hpp"

namespace sentrel::database {
class TotpStore;
class UserPassStore;
}
namespace sentrel::session {
class SessionStore;
}

namespace sentrel::middleware {
class AccountThrottle;
}  // namespace sentrel::middleware

namespace sentrel::server::endpoints {

struct PasswordChangeEndpoint {
    database::UserPassStore& userpass_store;
    database::TotpStore& totp_store;
    // Where the credential's other sessions end.
    session::SessionStore& sessions;
    const middleware::AccountThrottle& throttle;
    // Where the new password is hashed.
    runtime::BlockingPool& hashing;
    // The fewest characters the new password may hold.
    std::uint32_t min_password_length;

    // POST /login/password: behind a chain that checked the current password as Basic
    // authorization (a password marked for change included). Applies the TOTP step of enrolled
    // users (a missing code is a wrong one), stores the new password as current and ends the
    // credential's other sessions; the caller's own session, when it sent it, stays. 204.
    Answer<http::Response> change_password(http::Request& request,
                                           SecretBody<sentrel_client::models::PasswordChange> body) const;
};

}  // namespace sentrel::server::endpoints
