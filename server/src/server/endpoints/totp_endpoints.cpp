#include "server/endpoints/totp_endpoints.hpp"

#include <fmt/format.h>

#include "database/database.hpp"
#include "sentrel_client/dto/totp.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/handler_support.hpp"
#include "totp/realm_totp_params.hpp"
#include "totp/totps.hpp"

namespace sentrel::server::endpoints {
namespace {

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::totp_endpoints";

using sentrel_client::dto::TotpGenerateRequest;
using sentrel_client::dto::TotpGenerateResponse;
using sentrel_client::dto::TotpVerifyRequest;

// The caller, once it is known to manage the realm's TOTP settings.
Answer<Admin> totp_manager(const http::Request& request, database::AdminStore& admin_store, std::string_view realm_id) {
    CO_ASSIGN_OR_RETURN(Admin caller, admin_from_request(request));
    CO_RETURN_IF_ERROR(co_await require_manage_realm(
        caller, realm_id, admin_store,
        fmt::format("Only administrators of realm '{}' can manage its TOTP settings", realm_id)));
    co_return caller;
}

// The generator parameters of the realm; none, so the engine's defaults, when it sets none.
Answer<std::optional<totp::TotpParams>> realm_totp_params(database::RealmStore& realm_store, std::string_view realm_id) {
    CO_ASSIGN_OR_RETURN(const auto realm, co_await realm_store.get_realm(realm_id), database::to_auth_error);
    if (!realm) co_return std::unexpected(AuthError::BadRequest(fmt::format("Realm '{}' not found", realm_id)));
    const auto& settings = realm->auth_params.totp_params;
    if (!settings) co_return std::optional<totp::TotpParams>{};
    CO_ASSIGN_OR_RETURN(const totp::TotpParams params, totp::realm_params_to_totp_params(*settings));
    co_return std::optional(params);
}

// Names the engine refuses are the caller's to correct, not a failure of the server.
std::expected<void, AuthError> check_totp_names(const std::string& issuer, std::string_view username) {
    if (auto refusal = totp::Totps::name_refusal(issuer, username)) return std::unexpected(AuthError::BadRequest(std::move(*refusal)));
    return {};
}

// TOTP state lives on the administrator named by the user name, and the login applies it in
// every realm: changing it is changing that administrator, so the caller must manage every
// realm the administrator lists, and every realm where the name has a credential.
Answer<void> require_totp_authority(const Admin& caller, const std::string& username,
                                    database::AdminStore& admin_store, database::UserPassStore& userpass_store) {
    CO_ASSIGN_OR_RETURN(const auto admin, co_await admin_store.get_admin(username), database::to_auth_error);
    if (admin && !admin->realms.empty()) {
        CO_RETURN_IF_ERROR(co_await require_manage_admin_realms(
            caller, admin->realms, admin_store,
            fmt::format("Cannot modify admin '{}': it belongs to a realm you don't administer", username)));
    }
    co_return co_await require_change_totp_settings(caller, username, admin_store, userpass_store);
}

// What a TOTP change inside an administrator write reaches: the records that decide the caller's
// authority, and the TOTP state it changes.
struct TotpWriteStores {
    database::AdminStore& admin_store;
    database::UserPassStore& userpass_store;
    database::TotpStore& totp_store;
};

// Enables TOTP on the administrator named by the body's user name, after the authority checks,
// in one administrator write; `enrolment` says what became of it.
Answer<void> enable_checked(const Admin& caller, const TotpVerifyRequest& body, const std::string& realm_id,
                            const totp::TotpParams& params, std::int64_t step, database::TotpEnrolment& enrolment,
                            TotpWriteStores stores) {
    CO_RETURN_IF_ERROR(co_await require_totp_authority(caller, body.username, stores.admin_store, stores.userpass_store));
    // The stored URL names the realm as issuer, whatever the request's issuer, and the realm's
    // parameters, which then hold in every realm. The verifying code counts as used, so whoever
    // saw this request cannot log in with it.
    CO_ASSIGN_OR_RETURN(enrolment,
                        co_await stores.totp_store.enable_totp(realm_id, body.username, body.secret, realm_id,
                                                               params, step),
                        database::to_auth_error);
    co_return std::expected<void, AuthError>{};
}

Answer<void> disable_checked(const Admin& caller, const std::string& username, const std::string& realm_id,
                             TotpWriteStores stores) {
    CO_RETURN_IF_ERROR(co_await require_totp_authority(caller, username, stores.admin_store, stores.userpass_store));
    CO_RETURN_IF_ERROR(co_await stores.totp_store.disable_totp(realm_id, username), database::to_auth_error);
    co_return std::expected<void, AuthError>{};
}

}  // namespace

Answer<http::Response> TotpEndpoints::generate(http::Request& request, TotpGenerateRequest body) const {
    const std::string realm_id = path_text(request, "realm_id");
    CO_ASSIGN_OR_RETURN(const Admin caller, co_await totp_manager(request, admin_store, realm_id));
    std::string issuer = body.issuer.value_or(realm_id);
    CO_RETURN_IF_ERROR(check_totp_names(issuer, body.username));
    CO_ASSIGN_OR_RETURN(const auto params, co_await realm_totp_params(realm_store, realm_id));
    CO_ASSIGN_OR_RETURN(auto generated, totp::Totps::generate_secret_and_totps(std::move(issuer), body.username, params));
    auto& [totps, secret] = generated;

    log_change(LOG_TARGET, "totp_generate",
               fmt::format("totp_generate: '{}' generated TOTP secret for '{}' in realm '{}'", caller.id,
                           body.username, realm_id));
    co_return json_answer(200, TotpGenerateResponse{std::move(secret), totps.otpauth_url()});
}

Answer<http::Response> TotpEndpoints::verify(http::Request& request, TotpVerifyRequest body) const {
    const std::string realm_id = path_text(request, "realm_id");
    CO_ASSIGN_OR_RETURN(const Admin caller, co_await totp_manager(request, admin_store, realm_id));
    std::string issuer = body.issuer.value_or(realm_id);
    CO_RETURN_IF_ERROR(check_totp_names(issuer, body.username));
    CO_ASSIGN_OR_RETURN(const auto params, co_await realm_totp_params(realm_store, realm_id));
    CO_ASSIGN_OR_RETURN(const auto totps, totp::Totps::from_secret(body.secret, std::move(issuer), body.username, params));
    const auto code_refused = [] {
        return std::unexpected(AuthError::Forbidden("Invalid TOTP token; code did not match the provided secret"));
    };
    CO_ASSIGN_OR_RETURN(const auto step, totps.matching_step(body.token));
    if (!step) co_return code_refused();

    database::TotpEnrolment enrolment{};
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins([&](database::Database& store) {
        return enable_checked(caller, body, realm_id, totps.params(), static_cast<std::int64_t>(*step), enrolment,
                              TotpWriteStores{store, store, store});
    }));
    // TOTP state lives on an administrator record only: an "ok" would claim a second factor that
    // no login asks for.
    if (enrolment == database::TotpEnrolment::no_administrator) {
        // A record that the login never asks for TOTP (no userpass or jwt identity) is told apart
        // from no record at all.
        CO_ASSIGN_OR_RETURN(const auto admin, co_await admin_store.get_admin(body.username), database::to_auth_error);
        if (admin) {
            co_return std::unexpected(AuthError::BadRequest(
                fmt::format("Admin '{}' has no login identity; set its userpass first", body.username)));
        }
        co_return std::unexpected(AuthError::BadRequest(fmt::format("Admin '{}' not found", body.username)));
    }
    if (enrolment == database::TotpEnrolment::step_used) co_return code_refused();
    log_change(LOG_TARGET, "totp_verify",
               fmt::format("totp_verify: '{}' enabled TOTP for '{}' in realm '{}'", caller.id, body.username, realm_id));
    co_return http::Response::json(200, R"({"status":"ok"})");
}

Answer<http::Response> TotpEndpoints::disable(http::Request& request) const {
    const std::string realm_id = path_text(request, "realm_id");
    const std::string username = path_text(request, "username");
    CO_ASSIGN_OR_RETURN(const Admin caller, co_await totp_manager(request, admin_store, realm_id));
    CO_RETURN_IF_ERROR(co_await admin_store.write_admins([&](database::Database& store) {
        return disable_checked(caller, username, realm_id, TotpWriteStores{store, store, store});
    }));
    log_change(LOG_TARGET, "totp_disable",
               fmt::format("totp_disable: '{}' disabled TOTP for '{}' in realm '{}'", caller.id, username, realm_id));
    co_return no_content();
}

}  // namespace sentrel::server::endpoints
