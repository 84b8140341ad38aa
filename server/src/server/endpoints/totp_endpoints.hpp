#pragma once
// TOTP enrolment of the routes of "/realms", for those who manage the realm: a fresh secret is
// handed out, comes back with a code from the authenticator app, and is stored only once the
// code matches. The stores keep the state on the administrator whose id is the user name.

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/dto/totp.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AdminStore;
class RealmStore;
}

namespace sentrel::server::endpoints {

struct TotpEndpoints {
    database::RealmStore& realm_store;
    database::AdminStore& admin_store;

    // POST /realms/{realm_id}/totp/generate: a new secret and its otpauth URL; stores nothing.
    Answer<http::Response> generate(http::Request& request, sentrel_client::dto::TotpGenerateRequest body) const;
    // POST /realms/{realm_id}/totp/verify: enables TOTP with the secret when the code matches it.
    Answer<http::Response> verify(http::Request& request, sentrel_client::dto::TotpVerifyRequest body) const;
    // DELETE /realms/{realm_id}/totp/{username}: 204, also for a user without TOTP.
    Answer<http::Response> disable(http::Request& request) const;
};

}  // namespace sentrel::server::endpoints
