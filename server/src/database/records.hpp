#pragma once
// The records that only the credential store exchanges: machine-authentication state. Secrets
// (app tokens, secret ids) appear here only as their SHA-256 digests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::database {

// The kinds of role that issue app tokens, as the tokens record them.
inline constexpr std::string_view approle_role_kind = "approle";
inline constexpr std::string_view kubernetes_role_kind = "kubernetes";

struct AppToken {
    std::vector<std::uint8_t> token_hash;  // SHA-256 of the token text
    std::string entity;
    std::vector<std::string> policies;
    std::int64_t expiry = 0;  // Unix seconds; 0 = never ends
    bool renewable = false;
    std::int64_t lease_duration_secs = 0;  // how far a renewal moves the end, from the renewal on
    std::int64_t created_at = 0;
    // The role that issued it (a kind above and the role's name), whose deletion ends it; none
    // for tokens stored before tokens named their role.
    std::optional<std::string> role_kind;
    std::optional<std::string> role_name;
    // Unix seconds from which the longest life of app tokens counts: the creation, or the upgrade
    // for tokens stored before lives were capped; none for tokens that an older server issued
    // since, whose creation stands in.
    std::optional<std::int64_t> max_ttl_start;

    friend bool operator==(const AppToken&, const AppToken&) = default;
};

struct AppRole {
    std::string name;
    std::string role_id;
    std::int64_t secret_id_ttl_secs = 0;
    std::int64_t token_ttl_secs = 0;
    bool bind_secret_id = true;
    std::vector<std::string> token_policies;

    friend bool operator==(const AppRole&, const AppRole&) = default;
};

struct AppSecretId {
    std::string accessor;
    std::vector<std::uint8_t> secret_id_hash;  // SHA-256 of the secret id text
    std::string role_name;
    std::int64_t expiry = 0;  // Unix seconds; 0 = never ends
    // 1: the next use is the last; above 1: uses left; 0 or below: unlimited.
    std::int64_t num_uses_remaining = -1;

    friend bool operator==(const AppSecretId&, const AppSecretId&) = default;
};

struct K8sRole {
    std::string name;
    std::string jwks_url;
    // JSON array texts, made and read by the Kubernetes handlers; the store keeps them as given.
    std::string bound_sa_names;
    std::string bound_sa_namespaces;
    std::int64_t token_ttl_secs = 0;
    std::optional<std::string> expected_issuer;
    std::string bound_audiences;

    friend bool operator==(const K8sRole&, const K8sRole&) = default;
};

}  // namespace sentrel::database
