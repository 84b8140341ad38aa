#pragma once
// An administrator: the realms it administers, its identity under each scheme, its TOTP state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel_client/codec/value.hpp"

namespace sentrel_client::models {

struct Admin {
    std::string id;
    std::vector<std::string> realms;
    std::optional<std::string> userpass;
    std::optional<std::string> jwt;
    std::optional<std::string> fido2;
    std::optional<std::map<std::string, std::string>> digital_credentials;
    std::optional<std::string> client_certificate;
    std::optional<bool> totp_enabled;
    std::optional<std::string> totp_secret;
    std::optional<std::string> totp_auth_url;

    // Whether `realms` lists the administration realm.
    bool is_super_admin() const;
    // A super administrator administers every realm; others the realms listed, matched exactly.
    bool can_administer_realm(std::string_view realm_id) const;

    friend bool operator==(const Admin&, const Admin&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Record<models::Admin> {
    using R = models::Admin;
    static constexpr std::string_view name = "Admin";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("realms", &R::realms),
        field("userpass", &R::userpass).written_as(Write::NullIfAbsent),
        field("jwt", &R::jwt).written_as(Write::NullIfAbsent),
        field("fido2", &R::fido2).written_as(Write::NullIfAbsent),
        field("digital_credentials", &R::digital_credentials).written_as(Write::NullIfAbsent),
        field("client_certificate", &R::client_certificate).written_as(Write::NullIfAbsent),
        field("totp_enabled", &R::totp_enabled),
        field("totp_secret", &R::totp_secret).shown_as(Shown::Masked),
        field("totp_auth_url", &R::totp_auth_url).shown_as(Shown::Masked),
    };
};

}  // namespace sentrel_client::codec
