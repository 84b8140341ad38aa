/*
 * Describes request and response bodies as plain structs, and pairs each with a Record
 * specialisation that ties JSON names to members. The record codec walks these field lists to
 * read, write and show the structs, so the order in a list is also the order of the JSON members.
 * Member initialisers cover structs built in code, while the defaults in the rules cover members
 * missing from the input; the two have to agree. Rules also mark the credentials that debug text
 * must mask.
 */
#pragma once
// The bodies of machine authentication (AppRole and Kubernetes logins and roles) and the
// one-member envelopes, "data" or "auth", in which their answers travel. Values are checked by
// the handlers, not here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::dto {

// One hour. Used by both role requests, in the initialiser and in the field rule alike, so a
// change here reaches all four places.
inline constexpr std::int64_t default_token_ttl_seconds = 3600;

// Requests.

struct AppRoleLoginRequest {
    std::string role_id;
    // Empty when the member is missing or null, which a handler can tell apart from an empty text.
    std::optional<std::string> secret_id;
};

// The body {} is accepted and gives secret_id_ttl 0, token_ttl 3600, no policies and
// bind_secret_id true.
struct AppRoleRoleRequest {
    std::int64_t secret_id_ttl = 0;  // 0: secret ids never expire
    std::int64_t token_ttl = default_token_ttl_seconds;
    std::vector<std::string> token_policies;
    bool bind_secret_id = true;
};

// The body {} is accepted as well, and leaves both numbers at 0.
struct AppRoleSecretIdRequest {
    std::int64_t ttl = 0;       // 0 or less: the role's secret_id_ttl applies
    std::int64_t num_uses = 0;  // 0 or less: no limit
};

// Names the secret id by its accessor, so the secret itself need not be sent.
struct AppRoleDestroySecretIdRequest {
    std::string secret_id_accessor;
};

// jwks_url is the one member that must be present. A missing list reads as empty, the same as [],
// so the two cannot be told apart later.
struct K8sRoleRequest {
    std::string jwks_url;
    std::vector<std::string> bound_service_account_names;
    std::vector<std::string> bound_service_account_namespaces;
    std::int64_t token_ttl = default_token_ttl_seconds;
    std::optional<std::string> expected_issuer;
    std::vector<std::string> bound_audiences;
};

// Neither member has a default, so both must be present.
struct K8sLoginRequest {
    std::string role;
    std::string jwt;
};

// Responses: every member is always written.

struct AppRoleRoleIdData {
    std::string role_id;
};

// Pairs the secret with the accessor that AppRoleDestroySecretIdRequest takes.
struct AppRoleSecretIdData {
    std::string secret_id;
    std::string secret_id_accessor;
};

// The initialisers matter just for objects built in code: when read, every member is required.
// Note that bind_secret_id starts as false here but as true in the request.
struct AppRoleRoleConfigData {
    std::string role_id;
    std::int64_t token_ttl = 0;
    std::int64_t secret_id_ttl = 0;
    bool bind_secret_id = false;
    std::vector<std::string> token_policies;
};

struct K8sRoleConfigData {
    std::string jwks_url;
    std::vector<std::string> bound_service_account_names;
    std::vector<std::string> bound_service_account_namespaces;
    std::int64_t token_ttl = 0;
    // Written as null when there is no issuer, so the member is still present in the answer.
    std::optional<std::string> expected_issuer;
    std::vector<std::string> bound_audiences;
};

// Role names, of AppRole or Kubernetes roles.
struct AppRoleListData {
    std::vector<std::string> keys;
};

struct AppAuth {
    std::string client_token;
    bool renewable = false;
    std::int64_t lease_duration = 0;
    std::vector<std::string> policies;
    // Being a std::map, it is written sorted by name, whatever the order of insertion.
    std::map<std::string, std::string> metadata;
};

// The app token presented by the caller.
struct AppTokenData {
    std::string id;
    std::string entity_id;
    std::vector<std::string> policies;
    bool renewable = false;
    std::int64_t ttl = 0;
    std::int64_t creation_time = 0;
    // Unix seconds at which the longest life of app tokens ends it; none without that limit.
    std::optional<std::int64_t> max_expire_time;
};

// Envelopes.

struct AppAuthResponse {
    AppAuth auth;
};

// Wraps any described record under the single member "data"; a list of one role named a is written
// as {"data":{"keys":["a"]}}.
template <typename Data>
struct DataEnvelope {
    Data data;
};

using AppTokenLookupResponse = DataEnvelope<AppTokenData>;
using AppRoleRoleConfigResponse = DataEnvelope<AppRoleRoleConfigData>;
using K8sRoleConfigResponse = DataEnvelope<K8sRoleConfigData>;
using AppRoleRoleIdResponse = DataEnvelope<AppRoleRoleIdData>;
using AppRoleSecretIdResponse = DataEnvelope<AppRoleSecretIdData>;
using AppRoleListResponse = DataEnvelope<AppRoleListData>;

}  // namespace sentrel_client::dto

namespace sentrel_client::codec {

// The mask on secret_id is shown even when the caller sent none, so debug text does not tell the
// two cases apart. role_id is shown as it is.
template <>
struct Record<dto::AppRoleLoginRequest> {
    using R = dto::AppRoleLoginRequest;
    static constexpr std::string_view name = "AppRoleLoginRequest";
    static constexpr auto fields = std::tuple{
        field("role_id", &R::role_id),
        field("secret_id", &R::secret_id).defaulted_to_empty().shown_as(Shown::Masked),
    };
};

// Each default is produced by a call when its member is missing. Keep these in step with the
// initialisers of the struct, or a request read from {} would differ from one built in code.
template <>
struct Record<dto::AppRoleRoleRequest> {
    using R = dto::AppRoleRoleRequest;
    static constexpr std::string_view name = "AppRoleRoleRequest";
    static constexpr auto fields = std::tuple{
        field("secret_id_ttl", &R::secret_id_ttl).defaulted([] { return std::int64_t{0}; }),
        field("token_ttl", &R::token_ttl).defaulted([] { return dto::default_token_ttl_seconds; }),
        field("token_policies", &R::token_policies).defaulted_to_empty(),
        field("bind_secret_id", &R::bind_secret_id).defaulted([] { return true; }),
    };
};

template <>
struct Record<dto::AppRoleSecretIdRequest> {
    using R = dto::AppRoleSecretIdRequest;
    static constexpr std::string_view name = "AppRoleSecretIdRequest";
    static constexpr auto fields = std::tuple{
        field("ttl", &R::ttl).defaulted([] { return std::int64_t{0}; }),
        field("num_uses", &R::num_uses).defaulted([] { return std::int64_t{0}; }),
    };
};

// Without the accessor, reading fails with "missing field `secret_id_accessor`".
template <>
struct Record<dto::AppRoleDestroySecretIdRequest> {
    using R = dto::AppRoleDestroySecretIdRequest;
    static constexpr std::string_view name = "AppRoleDestroySecretIdRequest";
    static constexpr auto fields = std::tuple{field("secret_id_accessor", &R::secret_id_accessor)};
};

// Missing or null, expected_issuer reads as empty. The lists accept a missing member but not null,
// because their type is not optional.
template <>
struct Record<dto::K8sRoleRequest> {
    using R = dto::K8sRoleRequest;
    static constexpr std::string_view name = "K8sRoleRequest";
    static constexpr auto fields = std::tuple{
        field("jwks_url", &R::jwks_url),
        field("bound_service_account_names", &R::bound_service_account_names).defaulted_to_empty(),
        field("bound_service_account_namespaces", &R::bound_service_account_namespaces).defaulted_to_empty(),
        field("token_ttl", &R::token_ttl).defaulted([] { return dto::default_token_ttl_seconds; }),
        field("expected_issuer", &R::expected_issuer).defaulted_to_empty(),
        field("bound_audiences", &R::bound_audiences).defaulted_to_empty(),
    };
};

// The body {"role":"a"} fails with "missing field `jwt`". The token is masked in debug text.
template <>
struct Record<dto::K8sLoginRequest> {
    using R = dto::K8sLoginRequest;
    static constexpr std::string_view name = "K8sLoginRequest";
    static constexpr auto fields = std::tuple{
        field("role", &R::role),
        field("jwt", &R::jwt).shown_as(Shown::Masked),
    };
};

template <>
struct Record<dto::AppRoleRoleIdData> {
    using R = dto::AppRoleRoleIdData;
    static constexpr std::string_view name = "AppRoleRoleIdData";
    static constexpr auto fields = std::tuple{field("role_id", &R::role_id)};
};

// Masking affects debug text alone; the JSON answer carries the real secret_id.
template <>
struct Record<dto::AppRoleSecretIdData> {
    using R = dto::AppRoleSecretIdData;
    static constexpr std::string_view name = "AppRoleSecretIdData";
    static constexpr auto fields = std::tuple{
        field("secret_id", &R::secret_id).shown_as(Shown::Masked),
        field("secret_id_accessor", &R::secret_id_accessor),
    };
};

template <>
struct Record<dto::AppRoleRoleConfigData> {
    using R = dto::AppRoleRoleConfigData;
    static constexpr std::string_view name = "AppRoleRoleConfigData";
    static constexpr auto fields = std::tuple{
        field("role_id", &R::role_id),
        field("token_ttl", &R::token_ttl),
        field("secret_id_ttl", &R::secret_id_ttl),
        field("bind_secret_id", &R::bind_secret_id),
        field("token_policies", &R::token_policies),
    };
};

// expected_issuer needs its write setting to keep the promise that every member is written. When
// read, it may be missing or null without a failure, unlike the other members.
template <>
struct Record<dto::K8sRoleConfigData> {
    using R = dto::K8sRoleConfigData;
    static constexpr std::string_view name = "K8sRoleConfigData";
    static constexpr auto fields = std::tuple{
        field("jwks_url", &R::jwks_url),
        field("bound_service_account_names", &R::bound_service_account_names),
        field("bound_service_account_namespaces", &R::bound_service_account_namespaces),
        field("token_ttl", &R::token_ttl),
        field("expected_issuer", &R::expected_issuer).written_as(Write::NullIfAbsent),
        field("bound_audiences", &R::bound_audiences),
    };
};

template <>
struct Record<dto::AppRoleListData> {
    using R = dto::AppRoleListData;
    static constexpr std::string_view name = "AppRoleListData";
    static constexpr auto fields = std::tuple{field("keys", &R::keys)};
};

// metadata is an ordinary field, not a merged map, so its entries stay in a nested object and
// cannot clash with names such as policies.
template <>
struct Record<dto::AppAuth> {
    using R = dto::AppAuth;
    static constexpr std::string_view name = "AppAuth";
    static constexpr auto fields = std::tuple{
        field("client_token", &R::client_token).shown_as(Shown::Masked),
        field("renewable", &R::renewable),
        field("lease_duration", &R::lease_duration),
        field("policies", &R::policies),
        field("metadata", &R::metadata),
    };
};

// id is masked like a credential. max_expire_time is written as null when there is no limit, so
// clients find the member in either case.
template <>
struct Record<dto::AppTokenData> {
    using R = dto::AppTokenData;
    static constexpr std::string_view name = "AppTokenData";
    static constexpr auto fields = std::tuple{
        field("id", &R::id).shown_as(Shown::Masked),
        field("entity_id", &R::entity_id),
        field("policies", &R::policies),
        field("renewable", &R::renewable),
        field("ttl", &R::ttl),
        field("creation_time", &R::creation_time),
        field("max_expire_time", &R::max_expire_time).written_as(Write::NullIfAbsent),
    };
};

// The nested AppAuth is handled by its own record, so client_token stays masked when the whole
// envelope is shown.
template <>
struct Record<dto::AppAuthResponse> {
    using R = dto::AppAuthResponse;
    static constexpr std::string_view name = "AppAuthResponse";
    static constexpr auto fields = std::tuple{field("auth", &R::auth)};
};

// One specialisation serves all the aliases above. They share the name, so a body that is not an
// object is reported against "struct DataEnvelope", whatever it should hold; a wrong value under
// "data" is reported against the inner record's name.
template <typename Data>
struct Record<dto::DataEnvelope<Data>> {
    using R = dto::DataEnvelope<Data>;
    static constexpr std::string_view name = "DataEnvelope";
    static constexpr auto fields = std::tuple{field("data", &R::data)};
};

}  // namespace sentrel_client::codec
