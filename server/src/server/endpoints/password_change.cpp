#include "server/endpoints/password_change.hpp"

#include <string>

#include "crypto/secret_buffer.hpp"
#include "database/password_floor.hpp"
#include "database/passwords.hpp"
#include "middleware/login_budget.hpp"
#include "middleware/login_store_failure.hpp"
#include "middleware/account_throttle.hpp"
#include "middleware/username_password.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/login.hpp"
#include "server/endpoints/ended_sessions.hpp"
#include "server/endpoints/handler_support.hpp"
#include "server/endpoints/totp_step.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::password_change";

using sentrel_client::error::AuthError;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::PasswordChange;
using sentrel_client::models::PasswordInput;
using sentrel_client::models::Realm;

// A stored hash would let the caller set a password it never typed past any rule on
// plaintext; and a password a Basic header cannot carry could never log in.
std::expected<crypto::SecretBuffer, AuthError> new_plaintext(PasswordInput& input, std::uint32_t min_password_length) {
    crypto::SecretBuffer text = crypto::SecretBuffer::take(input.text);
    if (input.form != PasswordInput::Form::Plaintext) {
        return std::unexpected(AuthError::BadRequest("new_password must be given as plaintext"));
    }
    if (text.view().empty()) return std::unexpected(AuthError::BadRequest("new_password must not be empty"));
    if (text.view().find('\0') != std::string_view::npos) {
        return std::unexpected(AuthError::BadRequest("new_password must not hold a NUL byte"));
    }
    if (auto refused = database::password_floor_refusal(text.view(), min_password_length)) {
        return std::unexpected(AuthError::BadRequest(std::move(*refused)));
    }
    return text;
}

}  // namespace

Answer<http::Response> PasswordChangeEndpoint::change_password(http::Request& request,
                                                               SecretBody<PasswordChange> secret) const {
    PasswordChange& body = secret.record;
    const Realm* realm = request.extensions.get<Realm>();
    if (!realm) co_return std::unexpected(AuthError::Session("no realm found in request"));
    const auto* client = request.extensions.get<AuthenticatedClientScheme>();
    if (!client) co_return std::unexpected(AuthError::Session("no authenticated client found in request"));
    const auto* checked = request.extensions.get<middleware::CheckedCredential>();
    if (client->auth_scheme != sentrel_client::models::AuthScheme::UsernamePassword || !checked) {
        co_return std::unexpected(
            AuthError::Forbidden("Only a username and password login can change its password"));
    }
    CO_ASSIGN_OR_RETURN(const crypto::SecretBuffer plaintext, new_plaintext(body.new_password, min_password_length));

    CO_ASSIGN_OR_RETURN(auto stopped, co_await totp_step(request, totp_store, throttle, *realm, *client, body.totp_code,
                                                         MissingTotpCode::refuse));
    if (stopped) co_return std::move(*stopped);

    CO_ASSIGN_OR_RETURN(const std::string new_hash, co_await database::hash_password_with_argon2(hashing, plaintext.view()));
    // The password columns only, and only while the hash checked is still the stored one: an
    // administrator's write since the check keeps its roles and claims, and a password it set
    // or a deletion wins over one proven before it.
    CO_ASSIGN_OR_RETURN(const bool replaced,
                        co_await middleware::within_login_budget(
                            request, userpass_store.replace_checked_password(realm->id, client->username,
                                                                       checked->credential.password_hash, new_hash)),
                        [&](const database::AuthDbError& error) {
                            return middleware::login_store_failed(request, middleware::FailedStore::credential,
                                                                  client->username, error.message());
                        });
    if (!replaced) {
        co_return middleware::refuse_login(request, *realm, client->username,
                                           "the credential changed while its password was being changed");
    }
    // The current password and code were proven: the account's failures no longer count.
    request.extensions.insert(middleware::LoginOutcome::authenticated);
    log::info(LOG_TARGET, "change_password",
              {{"event", "auth.password.changed"}, {"realm", realm->id}, {"username", client->username},
               {"peer", request.peer_ip}},
              "password changed by its user");
    // The sessions end under their own deadlines, outside the login's budget: a changed password
    // must not leave them standing because the checks before it took their time.
    CO_RETURN_IF_ERROR(co_await end_credential_sessions(sessions, request, realm->id, client->username, true),
                       [&](const AuthError& error) {
                           return middleware::login_store_failed(request, middleware::FailedStore::session,
                                                                 client->username, error.message());
                       });
    co_return no_content();
}

}  // namespace sentrel::server::endpoints
