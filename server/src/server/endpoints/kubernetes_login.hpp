#pragma once
// The Kubernetes login, POST on "/auth/kubernetes/login": a workload's service-account token,
// verified against the key set of the named role (downloaded afresh at every login) and bound
// to the role's service accounts and namespaces, exchanged for an app token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/ip_networks.hpp"
#include "crypto/jwt_claims.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/blocking_pool.hpp"
#include "sentrel_client/codec/record.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class AppTokenStore;
class MachineRoleStore;
}

namespace sentrel::server::endpoints {

// A downloaded key set. Its elements are only read as keys when a token is checked against them.
struct JwksResponse {
    std::vector<nlohmann::json> keys;
};

// The claims of a verified service-account token that the login uses.
struct K8sClaims {
    std::optional<std::string> sub;
    std::optional<std::string> iss;
};

struct KubernetesLogin {
    database::MachineRoleStore& machine_role_store;
    database::AppTokenStore& app_token_store;
    // What key-set downloads may reach beyond public addresses (key_set_allowed_networks).
    const base::IpNetworks& key_set_networks;
    runtime::BlockingPool& key_set_downloads;
    // The longest life of app tokens (app_token_max_ttl_secs; 0: none).
    std::uint64_t app_token_max_ttl_secs;

    // 200 {"auth": {...}} with the new token; 403 with one text for every refused credential, the
    // reason going only to the log.
    Answer<http::Response> login(http::Request& request, std::string_view body) const;
};

// GET of the key set with a 5 s overall limit, no redirects and only the environment's proxy,
// reaching public addresses and `allowed`, run on `downloads`.
// Fails on transfer errors, a status of 400 to 599 and a body that is no object with "keys".
boost::asio::awaitable<std::expected<JwksResponse, std::string>> fetch_jwks(runtime::BlockingPool& downloads,
                                                                           std::string url,
                                                                           const base::IpNetworks& allowed);

// Verifies the token's signature with the first key of the set that accepts it (the keys named
// by the token's "kid" first, else all), under an asymmetric algorithm only, then its "exp"
// (required) and "nbf" with 60 s of leeway, its issuer when one is expected and its audience
// when the list is not empty.
std::expected<K8sClaims, std::string> validate_k8s_jwt(std::string_view token, const JwksResponse& jwks,
                                                       const std::optional<std::string>& expected_issuer,
                                                       const std::vector<std::string>& audiences,
                                                       std::int64_t now = crypto::unix_now());

struct ServiceAccount {
    std::string namespace_name;
    std::string name;
};

// "system:serviceaccount:<namespace>:<name>".
std::expected<ServiceAccount, std::string> parse_k8s_sub(std::string_view sub);

}  // namespace sentrel::server::endpoints

namespace sentrel_client::codec {

template <>
struct Record<sentrel::server::endpoints::JwksResponse> {
    using R = sentrel::server::endpoints::JwksResponse;
    static constexpr std::string_view name = "JwksResponse";
    static constexpr bool array_form = false;
    static constexpr auto fields = std::tuple{field("keys", &R::keys)};
};

template <>
struct Record<sentrel::server::endpoints::K8sClaims> {
    using R = sentrel::server::endpoints::K8sClaims;
    static constexpr std::string_view name = "K8sClaims";
    static constexpr bool array_form = false;
    static constexpr auto fields = std::tuple{field("sub", &R::sub), field("iss", &R::iss)};
};

}  // namespace sentrel_client::codec
