#pragma once
// The claims of a certificate token, binding a client's verification key to its realm and
// scheme. Only ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/value.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/extra_claims.hpp"

namespace sentrel_client::models {

struct CertificateClaims {
    std::string realm_id;
    std::optional<std::string> sub;
    AuthScheme auth_scheme = AuthScheme::UsernamePassword;
    std::string verification_key;  // PEM text of the client's public key
    std::int64_t iat = 0;
    std::int64_t exp = 0;
    ExtraClaims extra;

    friend bool operator==(const CertificateClaims&, const CertificateClaims&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Record<models::CertificateClaims> {
    using R = models::CertificateClaims;
    static constexpr std::string_view name = "CertificateClaims";
    static constexpr bool array_form = false;
    static constexpr auto fields = std::tuple{
        field("realm_id", &R::realm_id),
        field("sub", &R::sub),
        field("auth_scheme", &R::auth_scheme),
        field("verification_key", &R::verification_key),
        field("iat", &R::iat),
        field("exp", &R::exp),
        field("extra", &R::extra).merged_into_record(),
    };
};

}  // namespace sentrel_client::codec
