/*
 * Exchanges AppRole credentials for an app token. The role is found by its role id, a secret id is
 * spent if the role binds one, and then issue_app_token mints a token with the role's policies and
 * ttl. The order matters: no token is issued until the credentials have passed.
 */
#include "server/endpoints/approle_login.hpp"

#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "database/app_token_store.hpp"
#include "database/machine_role_store.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/app_tokens.hpp"
#include "server/endpoints/machine_roles.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {
namespace {

namespace log = vantor_logger;
using sentrel_client::dto::AppRoleLoginRequest;

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::approle";

// One text for an unknown role id and for an unusable secret id, so neither can be probed.
AuthError invalid_credentials() { return AuthError::Forbidden("invalid role_id or secret_id"); }

// Spends one use of the presented secret id of the role.
Answer<void> consume_secret_id(database::MachineRoleStore& machine_role_store, const database::AppRole& role,
                               const std::optional<std::string>& secret_id) {
    // A missing secret id and an empty one are treated alike, as a bad request. This says nothing
    // about whether any secret id is valid, so it need not share the text of invalid_credentials.
    const std::string_view presented = secret_id ? std::string_view(*secret_id) : std::string_view();
    if (presented.empty()) co_return std::unexpected(AuthError::BadRequest("secret_id is required when bind_secret_id is true"));
    // The store knows secret ids by digest, so this must be the same hash over the same text as
    // when the secret id was generated.
    const crypto::Sha256Digest digest = crypto::sha256(presented);
    CO_ASSIGN_OR_RETURN(const auto accessor, from_store(co_await machine_role_store.consume_secret_id(role.name, digest)));
    if (!accessor) co_return std::unexpected(invalid_credentials());
    // Logs the accessor, which identifies the secret id without exposing it.
    log::trace(LOG_TARGET, "approle_login", {}, "AppRole login: consumed secret_id accessor={}", *accessor);
    co_return std::expected<void, AuthError>{};
}

sentrel_client::dto::AppAuthResponse login_answer(IssuedAppToken token, database::AppRole role) {
    // The lease comes from the issued token, not from the role: with a role ttl of 3600 and a
    // longest life of 1800 the client is told 1800.
    sentrel_client::dto::AppAuth auth{.client_token = std::move(token.text),
                                      .renewable = true,
                                      .lease_duration = token.lease_duration,
                                      .policies = std::move(role.token_policies),
                                      .metadata = {}};
    auth.metadata.emplace("role_name", std::move(role.name));
    return {std::move(auth)};
}

}  // namespace

Answer<http::Response> AppRoleLogin::login(http::Request&, std::string_view body) const {
    auto credentials =
        sentrel_client::codec::read_json<AppRoleLoginRequest>(body, sentrel_client::codec::RecordForms::objects_only);
    if (!credentials) {
        co_return std::unexpected(AuthError::BadRequest(fmt::format("invalid AppRole login body: {}", credentials.error())));
    }
    CO_ASSIGN_OR_RETURN(auto role, from_store(co_await machine_role_store.get_approle_by_role_id(credentials->role_id)));
    if (!role) co_return std::unexpected(invalid_credentials());

    // Roles that do not bind secret ids log in with the role id alone; a secret id sent anyway is
    // ignored and loses no use.
    if (role->bind_secret_id) {
        CO_RETURN_IF_ERROR(co_await consume_secret_id(machine_role_store, *role, credentials->secret_id));
    }
    IssuingRole issuer{database::approle_role_kind, role->name};
    // The role's name doubles as the token's entity. Name and policies are copied because the log
    // line and the answer still read `role`, which is moved from only in the last statement.
    CO_ASSIGN_OR_RETURN(auto token, co_await issue_app_token(app_token_store, std::move(issuer), role->name,
                                                             role->token_policies, role->token_ttl_secs, true,
                                                             app_token_max_ttl_secs));

    log::info(LOG_TARGET, "approle_login", {}, "AppRole login: issued token for role '{}' (ttl={}s, policies={})",
              role->name, role->token_ttl_secs, quoted_list(role->token_policies));
    co_return json_answer(200, login_answer(std::move(token), std::move(*role)));
}

}  // namespace sentrel::server::endpoints
