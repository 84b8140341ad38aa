/*
 * Lets the holder of an app token look it up, renew it or revoke it. The handlers find the token
 * through the digest in the claims attached to the request, not by hashing the header again; the
 * header is read just to repeat the token in the answer. Remaining lifetimes are worked out from
 * the stored record and the configured longest life at the moment of answering. The answer types
 * and their Record specializations come first, because a specialization must be declared before
 * the code that uses it.
 */
#include "server/endpoints/auth_token_endpoints.hpp"

#include <fmt/format.h>

#include "database/app_token_life.hpp"
#include "database/app_token_store.hpp"
#include "middleware/app_token_extract.hpp"
#include "middleware/header_text.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/handler_support.hpp"
#include "session/session_time.hpp"

namespace sentrel::server::endpoints {

// The renew answer: its inner keys are written in alphabetical order.
struct RenewedToken {
    // The members stand in the order of the keys in the answer, and the field list below repeats
    // that order. Put a new member in its alphabetical place in both.
    std::string client_token;
    std::int64_t lease_duration = 0;
    std::map<std::string, std::string> metadata;
    std::vector<std::string> policies;
    bool renewable = false;
};

// Gives the answer its outer level: {"auth": {...}}.
struct RenewAnswer {
    RenewedToken auth;
};

}  // namespace sentrel::server::endpoints

namespace sentrel_client::codec {

// Lives outside the anonymous namespace and in the codec's own namespace, since a template can
// only be specialized in a namespace that encloses it. The token field is marked as masked for
// places where the record is shown.
template <>
struct Record<sentrel::server::endpoints::RenewedToken> {
    using R = sentrel::server::endpoints::RenewedToken;
    static constexpr std::string_view name = "RenewedToken";
    static constexpr auto fields = std::tuple{
        field("client_token", &R::client_token).shown_as(Shown::Masked),
        field("lease_duration", &R::lease_duration),
        field("metadata", &R::metadata),
        field("policies", &R::policies),
        field("renewable", &R::renewable),
    };
};

template <>
struct Record<sentrel::server::endpoints::RenewAnswer> {
    using R = sentrel::server::endpoints::RenewAnswer;
    static constexpr std::string_view name = "RenewAnswer";
    static constexpr auto fields = std::tuple{field("auth", &R::auth)};
};

}  // namespace sentrel_client::codec

namespace sentrel::server::endpoints {
namespace {

using middleware::AppTokenClaims;
using sentrel_client::error::AuthError;

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::auth_token";

// Returns a copy, so the handlers keep the digest and entity in their own frame while they wait
// for the store. A request without claims gets a session error instead of a null dereference.
std::expected<AppTokenClaims, AuthError> claims_of(const http::Request& request) {
    const auto* claims = request.extensions.get<AppTokenClaims>();
    if (!claims) return std::unexpected(AuthError::Session("missing app token claims"));
    return *claims;
}

// The token as presented; a value with bytes beyond visible ASCII and tab reads as empty.
std::string presented_token(const http::Request& request) {
    const auto value = request.header("X-Vault-Token");
    if (!value || !middleware::is_plain_header_value(*value)) return {};
    return std::string(*value);
}

}  // namespace

Answer<http::Response> AppTokenEndpoints::lookup_self(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const auto claims, claims_of(request));
    CO_ASSIGN_OR_RETURN(auto token, from_store(co_await app_token_store.lookup_app_token(claims.token_hash)));
    // The claims were attached earlier in the request, so the token can be gone by now, for
    // example through a revocation running at the same time.
    if (!token) co_return std::unexpected(AuthError::Session("token not found"));

    database::AppToken& stored = *token;
    // The policies and entity are moved out of the record, while the two lifetime helpers read it
    // in the same initializer; they must not come to depend on the moved members.
    sentrel_client::dto::AppTokenData data{
        .id = presented_token(request),
        .entity_id = std::move(stored.entity),
        .policies = std::move(stored.policies),
        .renewable = stored.renewable,
        .ttl = database::app_token_seconds_left(stored, session::unix_now(), app_token_max_ttl_secs),
        .creation_time = stored.created_at,
        .max_expire_time = database::app_token_cap_end(stored, app_token_max_ttl_secs)};
    co_return json_answer(200, sentrel_client::dto::AppTokenLookupResponse{std::move(data)});
}

Answer<http::Response> AppTokenEndpoints::renew_self(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const auto claims, claims_of(request));
    const auto renewed = co_await app_token_store.renew_app_token(claims.token_hash, app_token_max_ttl_secs);
    // Every failed renewal is answered as forbidden with the store's own message; this call does
    // not go through from_store as the others do.
    if (!renewed) co_return std::unexpected(AuthError::Forbidden(renewed.error().message()));

    // Reads the record again to report the expiry the renewal has just set. These are two separate
    // store calls, so the token can disappear in between, which is the case handled below.
    CO_ASSIGN_OR_RETURN(auto token, from_store(co_await app_token_store.lookup_app_token(claims.token_hash)));
    if (!token) co_return std::unexpected(AuthError::Generic("token vanished after renew"));

    database::AppToken& stored = *token;
    // The token text does not change on renewal, so the client gets back what it presented.
    // Metadata stays empty here, unlike in the login answer, which names the role.
    RenewedToken auth{.client_token = presented_token(request),
                      .lease_duration =
                          database::app_token_seconds_left(stored, session::unix_now(), app_token_max_ttl_secs),
                      .metadata = {},
                      .policies = std::move(stored.policies),
                      .renewable = stored.renewable};
    co_return json_answer(200, RenewAnswer{std::move(auth)});
}

Answer<http::Response> AppTokenEndpoints::revoke_self(http::Request& request) const {
    CO_ASSIGN_OR_RETURN(const auto claims, claims_of(request));
    CO_RETURN_IF_ERROR(from_store(co_await app_token_store.revoke_app_token(claims.token_hash)));
    // Takes the entity from the claims, as the stored record has just been deleted.
    log_change(LOG_TARGET, "auth_token_revoke_self", fmt::format("app token revoked for entity '{}'", claims.entity));
    co_return no_content();
}

}  // namespace sentrel::server::endpoints
