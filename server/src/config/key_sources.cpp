/*
 * Loads the token keys from the PEM files that the configuration names. The session getters need a
 * key and take it from session_jwt_params or, without those, from the TLS files; the certificate
 * getters treat a missing table as no key. They all go through load_key, which reads the text and
 * then parses it.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "base/text_file.hpp"
#include "config/server_params.hpp"
#include "sentrel_client/codec/utf8.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::config {
namespace {

using sentrel_client::error::AuthError;

// The texts of one key source: what to say when its file cannot be read or converted.
struct KeyMessages {
    // Both are fmt format strings with two placeholders, filled with the path and then the cause.
    std::string_view read_failure;
    std::string_view conversion_failure;
};

template <typename Key>
std::expected<Key, AuthError> load_key(const std::string& path, const KeyMessages& messages) {
    // The error of each step is the step's message with the path and the cause.
    auto failed = [&path](std::string_view message) {
        // The outer call fixes the step's message and the inner one receives that step's error.
        // fmt::runtime is needed because the format string is a run-time value, so a wrong
        // placeholder count shows only when a load fails.
        return [&path, message](const auto& cause) {
            return AuthError::Init(fmt::format(fmt::runtime(message), path, cause));
        };
    };
    ASSIGN_OR_RETURN(const auto pem, base::read_text_file(path), failed(messages.read_failure));
    ASSIGN_OR_RETURN(Key key, Key::from_ec_pem(pem), failed(messages.conversion_failure));
    return key;
}

template <typename Key>
std::expected<std::optional<Key>, AuthError> load_optional_key(const std::optional<std::string>& path,
                                                               const KeyMessages& messages) {
    // No path is a success holding an empty optional, so a caller can tell "not configured" from a
    // file that failed to load.
    if (!path) return std::optional<Key>();
    ASSIGN_OR_RETURN(Key key, load_key<Key>(*path, messages));
    return std::optional<Key>(std::move(key));
}

}  // namespace

std::expected<crypto::EncodingKey, AuthError> ServerParams::get_jwt_encoding_key() const {
    // session_jwt_params wins when both tables are set. The pointer refers into this object, which
    // avoids copying the path.
    const std::string* path = session_jwt_params ? &session_jwt_params->jwt_ec_private_key
                              : tls_params       ? &tls_params->server_private_key
                                                 : nullptr;
    if (!path) return std::unexpected(AuthError::Init("No JWT encoding key: set session_jwt_params or tls_params"));
    return load_key<crypto::EncodingKey>(*path, {"Failed to read JWT encoding key PEM file at {}: {}",
                                                 "Failed to create encoding key from PEM at {}: {}"});
}

std::expected<crypto::DecodingKey, AuthError> ServerParams::get_jwt_decoding_key() const {
    // The choice has to match get_jwt_encoding_key, or tokens would be signed with one pair and
    // checked against another. With the TLS files, the public key comes from the server
    // certificate.
    const std::string* path = session_jwt_params ? &session_jwt_params->jwt_ec_public_key
                              : tls_params       ? &tls_params->server_certificate
                                                 : nullptr;
    if (!path) return std::unexpected(AuthError::Init("No JWT decoding key: set session_jwt_params or tls_params"));
    return load_key<crypto::DecodingKey>(*path, {"Failed to read JWT decoding key PEM file at {}: {}",
                                                 "Failed to create decoding key from PEM at {}: {}"});
}

std::expected<std::optional<crypto::EncodingKey>, AuthError> ServerParams::get_certificate_encoding_key() const {
    // There is no fall back to tls_params here: without certificate_jwt_params the result is an
    // empty optional.
    return load_optional_key<crypto::EncodingKey>(
        certificate_jwt_params ? std::optional(certificate_jwt_params->cert_ec_private_key) : std::nullopt,
        {"Failed to read certificate encoding key PEM file at {}: {}",
         "Failed to create certificate encoding key from PEM at {}: {}"});
}

std::expected<std::optional<crypto::DecodingKey>, AuthError> ServerParams::get_certificate_decoding_key() const {
    return load_optional_key<crypto::DecodingKey>(
        certificate_jwt_params ? std::optional(certificate_jwt_params->cert_ec_public_key) : std::nullopt,
        {"Failed to read certificate decoding key PEM file at {}: {}",
         "Failed to create certificate decoding key from PEM at {}: {}"});
}

std::expected<std::string, AuthError> DevSeedParams::resolve_admin_password() const {
    if (admin_password_env) {
        const char* value = std::getenv(admin_password_env->c_str());
        if (!value || !sentrel_client::codec::is_valid_utf8(value)) {
            return std::unexpected(AuthError::Init(
                fmt::format("dev_seed: environment variable '{}' (admin_password_env) is not set", *admin_password_env)));
        }
        return std::string(value);
    }
    if (admin_password) return *admin_password;
    return std::unexpected(AuthError::Init("dev_seed: neither `admin_password` nor `admin_password_env` is set"));
}

}  // namespace sentrel::config
