/*
 * Exchanges a service-account token for an app token. login reads the body, loads the role,
 * downloads its key set through fetch_jwks and hands all three to authorize, which verifies the
 * token with validate_k8s_jwt, splits its subject with parse_k8s_sub and compares both parts with
 * the role's lists. Only then is a token issued. Refused credentials have their reason logged and
 * share the answer of refused(), while corrupt role data and failed downloads come back as Generic
 * errors. The functions below login return plain text errors, which login and authorize write to
 * the log.
 */
#include "server/endpoints/kubernetes_login.hpp"

#include <algorithm>
#include <chrono>
#include <ranges>

#include <fmt/format.h>

#include "config/connection_secrets.hpp"
#include "crypto/jwk.hpp"
#include "crypto/jwt_signature.hpp"
#include "database/app_token_store.hpp"
#include "database/machine_role_store.hpp"
#include "middleware/jwt/http_fetch.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/endpoints/app_tokens.hpp"
#include "server/endpoints/kubernetes_endpoints.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::server::endpoints {
namespace {

namespace log = vantor_logger;
using sentrel_client::dto::K8sLoginRequest;

constexpr std::string_view LOG_TARGET = "sentrel::server::endpoints::kubernetes";
constexpr std::string_view FN_NAME = "k8s_login";

// A key-set endpoint that stalls delays the login by at most the overall limit.
constexpr middleware::jwt::FetchSettings k8s_fetch_settings{
    .connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(5), .follow_redirects = false};

// One text for every refused credential, so that a caller learns nothing about the reason.
AuthError refused() { return AuthError::Forbidden("invalid Kubernetes login credentials"); }

// Symmetric algorithms are refused: a published key set must never serve as an HMAC secret.
bool is_accepted_algorithm(crypto::JwtAlgorithm algorithm) {
    using enum crypto::JwtAlgorithm;
    // This is an allow list: an algorithm added to the enum stays refused until it is named here.
    return algorithm == RS256 || algorithm == RS384 || algorithm == RS512 || algorithm == ES256 || algorithm == ES384;
}

// The keys named by the token's key id, in document order; every key when none is named or
// none carries that id.
std::vector<const nlohmann::json*> candidate_keys(const JwksResponse& jwks, const std::optional<std::string>& kid) {
    // The pointers refer into jwks.keys, so the key set must outlive the result and stay
    // unchanged. Elements are raw JSON: one that is no object, or whose kid is no string, is
    // passed over here instead of throwing.
    std::vector<const nlohmann::json*> named;
    if (kid) {
        for (const auto& element : jwks.keys) {
            if (!element.is_object()) continue;
            const auto member = element.find("kid");
            if (member != element.end() && member->is_string() && member->get_ref<const std::string&>() == *kid) {
                named.push_back(&element);
            }
        }
    }
    // Once a key id matches, the other keys are not tried: for keys a, b, b and kid b, only the
    // two b entries are returned. An id that matches nothing falls back to the whole set.
    if (!named.empty()) return named;
    std::vector<const nlohmann::json*> all;
    for (const auto& element : jwks.keys) all.push_back(&element);
    return all;
}

crypto::ClaimRules claim_rules(const std::optional<std::string>& expected_issuer,
                               const std::vector<std::string>& audiences) {
    // An empty audience list must become nullopt, so that it means no audience check rather than a
    // list that nothing can match.
    return crypto::ClaimRules{.leeway_seconds = 60,
                              .require_exp = true,
                              .check_nbf = true,
                              .issuer = expected_issuer,
                              .require_iss = true,
                              .audiences = audiences.empty() ? std::nullopt : std::optional(audiences),
                              .require_aud = true};
}

// The claims, when this element of the key set is a usable key that verifies the token.
std::optional<K8sClaims> claims_verified_by(const nlohmann::json& element, std::string_view token,
                                            crypto::JwtAlgorithm algorithm, const crypto::ClaimRules& rules,
                                            std::int64_t now) {
    // The key must suit the algorithm from the token's header before it is used, and the signature
    // is verified before the claims are parsed. Each failure returns nothing, so validate_k8s_jwt
    // simply goes on to the next candidate.
    const auto jwk = crypto::Jwk::from_json(element);
    if (!jwk || !crypto::check_key_algorithm(*jwk, algorithm)) return std::nullopt;
    const auto key = crypto::JwkVerificationKey::for_signatures(*jwk);
    if (!key) return std::nullopt;
    const auto claims_text = crypto::verify_jwt_signature(token, algorithm, *key);
    if (!claims_text) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    const auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
    if (!crypto::check_claims(claims, rules, now)) return std::nullopt;
    auto read = sentrel_client::codec::read_json_value<K8sClaims>(claims);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// One of the role's bindings of service accounts: its stored column and how the log names it.
struct Binding {
    std::string_view column;
    std::string_view subject;
    std::string_view list_name;
};

// The last member is the field name used in role requests, so the log points to the setting
// concerned; the first names the stored column in corrupt-data errors.
constexpr Binding name_binding{"bound_sa_names", "service account", "bound_service_account_names"};
constexpr Binding namespace_binding{"bound_sa_namespaces", "namespace", "bound_service_account_namespaces"};

// "*" is the only wildcard; every other entry must equal the value exactly.
std::expected<void, AuthError> require_bound(std::string_view stored, const Binding& binding, std::string_view value,
                                             std::string_view role_name) {
    // A list that cannot be read is a Generic error, not a refusal, because the stored role is at
    // issue and not the credential. An empty stored list would match nothing, which is why
    // role_from_request writes "*" for it.
    ASSIGN_OR_RETURN(const auto bound, stored_role_list(stored, binding.column));
    if (std::ranges::any_of(bound, [&](const std::string& entry) { return entry == "*" || entry == value; })) return {};
    log::warn(LOG_TARGET, FN_NAME, {}, "Kubernetes login: {} '{}' not in {} for role '{}'", binding.subject, value,
              binding.list_name, role_name);
    return std::unexpected(refused());
}

// Steps after the key-set download: the token, its subject and the role's bindings.
std::expected<ServiceAccount, AuthError> authorize(const K8sLoginRequest& credentials, const database::K8sRole& role,
                                                   const JwksResponse& jwks) {
    ASSIGN_OR_RETURN(const auto audiences, stored_role_list(role.bound_audiences, "bound_audiences"));
    const auto claims = validate_k8s_jwt(credentials.jwt, jwks, role.expected_issuer, audiences);
    if (!claims) {
        log::warn(LOG_TARGET, FN_NAME, {}, "Kubernetes login: JWT validation failed for role '{}': {}",
                  credentials.role, claims.error());
        return std::unexpected(refused());
    }
    auto account = parse_k8s_sub(claims->sub.value_or(""));
    if (!account) {
        log::warn(LOG_TARGET, FN_NAME, {}, "Kubernetes login: invalid JWT subject for role '{}': {}", credentials.role,
                  account.error());
        return std::unexpected(refused());
    }
    // Both bindings must hold. With names ["api"] and namespaces ["*"], the subject
    // system:serviceaccount:prod:api passes both, while system:serviceaccount:prod:web stops at
    // the name.
    RETURN_IF_ERROR(require_bound(role.bound_sa_names, name_binding, account->name, credentials.role));
    RETURN_IF_ERROR(
        require_bound(role.bound_sa_namespaces, namespace_binding, account->namespace_name, credentials.role));
    return std::move(*account);
}

sentrel_client::dto::AppAuthResponse login_answer(IssuedAppToken token, std::string role_name,
                                                  ServiceAccount account) {
    // The lease comes from the issued token and not from the role's ttl, because issue_app_token
    // is also given the configured maximum.
    sentrel_client::dto::AppAuth auth{.client_token = std::move(token.text),
                                      .renewable = true,
                                      .lease_duration = token.lease_duration,
                                      .policies = {},
                                      .metadata = {}};
    auth.metadata.emplace("role", std::move(role_name));
    auth.metadata.emplace("service_account_name", std::move(account.name));
    auth.metadata.emplace("service_account_namespace", std::move(account.namespace_name));
    return {std::move(auth)};
}

}  // namespace

Answer<http::Response> KubernetesLogin::login(http::Request& request, std::string_view body) const {
    auto credentials =
        sentrel_client::codec::read_json<K8sLoginRequest>(body, sentrel_client::codec::RecordForms::objects_only);
    if (!credentials) {
        co_return std::unexpected(
            AuthError::BadRequest(fmt::format("invalid Kubernetes login body: {}", credentials.error())));
    }
    // An empty result means an unknown role, which gets the same answer as a bad token; a store
    // failure returns from here with its own error.
    CO_ASSIGN_OR_RETURN(const auto role, from_store(co_await machine_role_store.get_k8s_role(credentials->role)));
    if (!role) {
        log::warn(LOG_TARGET, FN_NAME, {}, "Kubernetes login: role '{}' not found", credentials->role);
        co_return std::unexpected(refused());
    }
    const auto jwks = co_await fetch_jwks(key_set_downloads, role->jwks_url, key_set_networks);
    if (!jwks) {
        // The stored URL may carry a password in its user information.
        log::error(LOG_TARGET, FN_NAME, {}, "Kubernetes login: failed to fetch JWKS from {}: {}",
                   config::mask_connection_secrets(role->jwks_url), jwks.error());
        // Marks the request to show that the cause is already in the log; the answer itself
        // carries neither the URL nor the reason.
        request.extensions.insert(http::FailureLogged{});
        co_return std::unexpected(AuthError::Generic("JWKS fetch failed; check server logs"));
    }
    CO_ASSIGN_OR_RETURN(ServiceAccount account, authorize(*credentials, *role, *jwks));

    const std::int64_t ttl = role->token_ttl_secs;
    // Built before account is moved into the answer: namespace prod and name api give "prod/api".
    // The namespace is part of it because Kubernetes service-account names are unique only within
    // a namespace.
    std::string entity = account.namespace_name + "/" + account.name;
    IssuingRole issuer{database::kubernetes_role_kind, role->name};
    CO_ASSIGN_OR_RETURN(auto token, co_await issue_app_token(app_token_store, std::move(issuer), entity, {}, ttl, true,
                                                             app_token_max_ttl_secs));
    log::info(LOG_TARGET, FN_NAME, {}, "Kubernetes login: issued token for entity '{}' (role='{}', ttl={}s)", entity,
              credentials->role, ttl);
    co_return json_answer(200, login_answer(std::move(token), std::move(credentials->role), std::move(account)));
}

boost::asio::awaitable<std::expected<JwksResponse, std::string>> fetch_jwks(runtime::BlockingPool& downloads,
                                                                           std::string url,
                                                                           const base::IpNetworks& allowed) {
    // Starts from the shared limits and adds what the caller supplies. The settings hold bare
    // pointers, so the pool and the networks must live until the download is done; the URL is
    // taken by value, so the coroutine owns it.
    middleware::jwt::FetchSettings settings = k8s_fetch_settings;
    settings.pool = &downloads;
    settings.allowed_networks = &allowed;
    const auto fetched = co_await middleware::jwt::fetch_url(std::move(url), settings);
    if (!fetched) co_return std::unexpected(fetched.error().text);
    // Only 400 to 599 fails by status. Redirects are not followed, so a 302 passes this test and
    // is refused below unless its body is a key set.
    if (fetched->status >= 400 && fetched->status <= 599) {
        co_return std::unexpected(fmt::format("the key-set server answered with HTTP status {}", fetched->status));
    }
    auto key_set = sentrel_client::codec::read_json<JwksResponse>(fetched->body);
    if (!key_set) {
        co_return std::unexpected(fmt::format("the answer is not a key set with a \"keys\" list: {}", key_set.error()));
    }
    co_return std::move(*key_set);
}

std::expected<K8sClaims, std::string> validate_k8s_jwt(std::string_view token, const JwksResponse& jwks,
                                                       const std::optional<std::string>& expected_issuer,
                                                       const std::vector<std::string>& audiences, std::int64_t now) {
    // The header is read before anything is verified, only to choose the algorithm and the keys;
    // its alg is restricted before a key is tried.
    const auto header = crypto::read_jwt_header(token);
    if (!header) return std::unexpected(fmt::format("invalid JWT header: {}", header.error()));
    if (!is_accepted_algorithm(header->alg)) {
        return std::unexpected(fmt::format(
            "unsupported JWT algorithm '{}': only asymmetric algorithms (RS256/RS384/RS512/ES256/ES384) are accepted",
            crypto::jwt_algorithm_name(header->alg)));
    }
    const crypto::ClaimRules rules = claim_rules(expected_issuer, audiences);
    // The first candidate that passes both signature and claims wins. The time in now is fixed for
    // the loop, so all candidates are judged at the same moment.
    for (const nlohmann::json* candidate : candidate_keys(jwks, header->kid)) {
        if (auto claims = claims_verified_by(*candidate, token, header->alg, rules, now)) return std::move(*claims);
    }
    return std::unexpected(std::string("JWT validation failed: no key in JWKS could verify the signature"));
}

std::expected<ServiceAccount, std::string> parse_k8s_sub(std::string_view sub) {
    std::vector<std::string_view> parts;
    // "system:serviceaccount:prod:api" splits into four parts, of which the last two are kept. A
    // further colon would give five parts and is refused, so neither name can contain one. The
    // parts are views into sub, hence the copies in the returned account.
    for (const auto part : std::views::split(sub, ':')) parts.emplace_back(part.begin(), part.end());
    if (parts.size() != 4 || parts[0] != "system" || parts[1] != "serviceaccount") {
        return std::unexpected(fmt::format("unexpected sub format: '{}'", sub));
    }
    return ServiceAccount{.namespace_name = std::string(parts[2]), .name = std::string(parts[3])};
}

}  // namespace sentrel::server::endpoints
