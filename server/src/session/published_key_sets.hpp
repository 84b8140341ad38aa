#pragma once
// The published key sets (JWKS) of the server's own signing keys: one EC P-256 key each.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/auth_params.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::session {

// The compact document {"keys":[{"alg":"ES256","crv":"P-256","kid":...,"kty":"EC","use":"sig","x":...,"y":...}]},
// members in byte order; `kid` is the hex SHA-256 of X || Y, so one key always gives one document.
struct JwksData {
    std::string json;

    friend bool operator==(const JwksData&, const JwksData&) = default;
};

// From a "PUBLIC KEY" PEM or, when the text mentions "BEGIN CERTIFICATE", from the first PEM block,
// which must then be a certificate. Fails with AuthError::Config.
std::expected<JwksData, sentrel_client::error::AuthError> build_jwks_from_pem(std::string_view pem);

// The certificate key set from the PEM file at `cert_ec_public_key`; nothing when the
// certificate token parameters are not configured. Fails with AuthError::Init.
std::expected<std::optional<JwksData>, sentrel_client::error::AuthError> build_certificate_jwks(
    const std::optional<config::CertificateJwtParams>& params);

}  // namespace sentrel::session
