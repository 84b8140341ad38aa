#pragma once
// The published key sets (JWKS) of the server's own signing keys: the EC P-256 key that signs,
// then those that signed before.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/auth_params.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::session {

// One key of a published set: its `kid`, the hex SHA-256 of X || Y, so one key always gives one
// `kid`, and its compact JSON object
// {"alg":"ES256","crv":"P-256","kid":...,"kty":"EC","use":"sig","x":...,"y":...}, members in byte order.
struct PublishedKey {
    std::string kid;
    std::string json;
};

// The compact document {"keys":[...]}.
struct JwksData {
    std::string json;

    friend bool operator==(const JwksData&, const JwksData&) = default;
};

// From a "PUBLIC KEY" PEM or, when the text mentions "BEGIN CERTIFICATE", from the first PEM block,
// which must then be a certificate. Fails with AuthError::Config.
std::expected<PublishedKey, sentrel_client::error::AuthError> published_key_from_pem(std::string_view pem);

// The set holding the one key of `pem`.
std::expected<JwksData, sentrel_client::error::AuthError> build_jwks_from_pem(std::string_view pem);

// A key that no longer signs but stays published, and for session tokens still verifies.
struct PreviousKey {
    std::string path;
    std::string pem;
    PublishedKey published;
};

// The keys of one signing configuration: the pair's public key, then the previous keys.
struct PublishedKeys {
    PublishedKey current;
    std::vector<PreviousKey> previous;

    JwksData jwks() const;
};

// What start-up says when the current public key file cannot be read (the path, the cause) or
// published (the cause).
struct PublishedKeyTexts {
    std::string_view read_failure;
    std::string_view build_failure;
};

// The current key from the PEM file at `path`, then those of `previous_paths` in their order; the
// current key listed again, or a previous key listed twice, is refused. Fails with AuthError::Init.
std::expected<PublishedKeys, sentrel_client::error::AuthError> read_published_keys(
    const std::string& path, const std::vector<std::string>& previous_paths, const PublishedKeyTexts& texts);

// The certificate keys from the PEM files at `cert_ec_public_key` and `previous_public_keys`;
// nothing when the certificate token parameters are not configured. Fails with AuthError::Init.
std::expected<std::optional<PublishedKeys>, sentrel_client::error::AuthError> build_certificate_jwks(
    const std::optional<config::CertificateJwtParams>& params);

}  // namespace sentrel::session
