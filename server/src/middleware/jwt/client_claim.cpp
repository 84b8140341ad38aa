/*
 * Turns the text of an Authorization header into client claims by trying the realm's identity
 * providers one after another. The token is cut out of the header once; then, for each provider,
 * its header is read, its key is looked up through the JwksManager, and signature and claims are
 * checked. The first success ends the loop, while failures are collected and reported together.
 * Keys are found by realm and key id alone, so it is the issuer and audience rules that tie a
 * token to one provider.
 */
#include "middleware/jwt/client_claim.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/jwk_debug.hpp"
#include "crypto/jwt_claims.hpp"
#include "crypto/jwt_signature.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware::jwt {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::jwt::client_claim";

using sentrel_client::models::ClientClaims;
using sentrel_client::params::IdpParams;

constexpr std::int64_t exp_leeway_seconds = 60;

// "Bearer", exactly one space, the token: nothing is trimmed.
std::expected<std::string, AuthError> bearer_token(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    // The min keeps substr from throwing on a header shorter than the scheme: "Bear" gives an
    // empty token here and is then refused by starts_with. "Bearer  x" with two spaces leaves "
    // x", which is refused for its space.
    const std::string_view token = authorization.substr(std::min(scheme.size(), authorization.size()));
    if (!authorization.starts_with(scheme) || token.find(' ') != std::string_view::npos) {
        return std::unexpected(AuthError::JWT("Bad authorization header content (expected 'Bearer <token>')"));
    }
    if (token.empty()) return std::unexpected(AuthError::JWT("token is empty"));
    return std::string(token);
}

crypto::ClaimRules provider_rules(const IdpParams& idp) {
    crypto::ClaimRules rules;
    rules.leeway_seconds = exp_leeway_seconds;
    rules.require_sub = true;
    // A token that names no issuer, or no audience where one is expected, may have been issued
    // to another service by the same provider.
    rules.issuer = idp.jwt_issuer_uri;
    rules.require_iss = true;
    // Without an expected audience, a token naming any audience is refused.
    rules.audiences = idp.jwt_audience ? std::vector<std::string>{*idp.jwt_audience} : std::vector<std::string>{};
    rules.require_aud = idp.jwt_audience.has_value();
    return rules;
}

std::expected<ClientClaims, std::string> validated_claims(const std::string& token, crypto::JwtAlgorithm algorithm,
                                                          const crypto::JwkVerificationKey& key, const IdpParams& idp) {
    // The signature comes first, so no claim is read from a payload that the key does not vouch
    // for.
    ASSIGN_OR_RETURN(const std::string payload, crypto::verify_jwt_signature(token, algorithm, key));
    // With exceptions turned off, a payload that is not JSON becomes a discarded value, which goes
    // on to check_claims instead of throwing out of the coroutine.
    const auto claims = nlohmann::json::parse(payload, nullptr, false);
    RETURN_IF_ERROR(crypto::check_claims(claims, provider_rules(idp), crypto::unix_now()));
    return sentrel_client::codec::read_json<ClientClaims>(payload);
}

boost::asio::awaitable<std::expected<ClientClaims, AuthError>> decode_bearer_header(JwksManager& manager,
                                                                                     const std::string& realm_id,
                                                                                     const std::string& token,
                                                                                     const IdpParams& idp) {
    log::trace(LOG_TARGET, "decode_bearer_header", {}, "validating authentication token, expected JWT issuer: {}",
               idp.jwt_issuer_uri);
    CO_ASSIGN_OR_RETURN(const crypto::JwtHeader header, crypto::read_jwt_header(token), [](const std::string& error) {
        return AuthError::JWT("Failed to decode token header: " + error);
    });
    // The key id is the only way a key is picked; keys are not tried in turn.
    if (!header.kid) co_return std::unexpected(AuthError::JWT("No 'kid' claim present in token"));

    // An error means that the lookup itself failed; an empty result means that it worked but no
    // key has this id.
    CO_ASSIGN_OR_RETURN(const std::optional<CachedKey> cached, co_await manager.find_jwk(realm_id, *header.kid));
    if (!cached) {
        std::string text = fmt::format("Realm: {}: specified kid `{}` not found in JWKS set", realm_id, *header.kid);
        // A key set that could not be downloaded is the likelier cause, and the one to fix.
        const auto failures = manager.download_failures(realm_id);
        if (failures && !failures->empty()) text += fmt::format(" ({})", fmt::join(*failures, "; "));
        co_return std::unexpected(AuthError::JWT(std::move(text)));
    }
    log::trace(LOG_TARGET, "decode_bearer_header", {}, "JWK has been found:\n{}",
               crypto::JwkDebugForm{cached->jwk.members()});
    // A cached key can carry an error in place of usable key material, so the message can tell an
    // unusable key from an unknown one.
    if (!cached->key) {
        co_return std::unexpected(
            AuthError::JWT(fmt::format("key `{}` is not usable: {}", *header.kid, cached->key.error())));
    }
    // The algorithm is named by the token itself, so it is held against the JWK before it decides
    // how the signature is verified.
    CO_RETURN_IF_ERROR(crypto::check_key_algorithm(cached->jwk, header.alg),
                       [](std::string error) { return AuthError::JWT(std::move(error)); });
    CO_ASSIGN_OR_RETURN(ClientClaims claims, validated_claims(token, header.alg, *cached->key, idp),
                        [](const std::string& error) {
                            return AuthError::JWT(fmt::format("Cannot validate token: {:?}", error));
                        });
    log::debug(LOG_TARGET, "decode_bearer_header", {}, "Client Claims: {}", sentrel_client::codec::write_json(claims));
    co_return claims;
}

std::string debug_list(const std::vector<AuthError>& errors) {
    std::string text = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) text += ", ";
        text += errors[i].debug();
    }
    return text + "]";
}

}  // namespace

// The strings and parameters are taken by value because they must live in the coroutine frame
// while decode_bearer_header, which refers to them, is suspended. A malformed header fails before
// any provider is tried. With no providers configured the result is the final error with an empty
// list, "[]".
boost::asio::awaitable<std::expected<ClientClaims, AuthError>> try_client_claims_from_token(
    JwksManager& manager, std::string realm_id, sentrel_client::params::JwtParams params,
    std::string authorization) {
    CO_ASSIGN_OR_RETURN(const std::string token, bearer_token(authorization));
    std::vector<AuthError> errors;
    for (const IdpParams& idp : params.idp_params) {
        auto claims = co_await decode_bearer_header(manager, realm_id, token, idp);
        if (claims) co_return std::move(*claims);
        errors.push_back(std::move(claims.error()));
    }
    co_return std::unexpected(
        AuthError::JWT("All JWT configurations failed to validate the token: " + debug_list(errors)));
}

}  // namespace sentrel::middleware::jwt
