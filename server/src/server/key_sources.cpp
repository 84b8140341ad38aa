/*
 * Turns PEM paths of the configuration into typed EC keys. The session functions choose a path and
 * fail when there is none, while the certificate functions take an unset path as an empty result.
 * Both kinds end in load_key, which reads the file, converts its text and wraps a failure of
 * either step in the caller's own message.
 */
#include "server/key_sources.hpp"

#include <fmt/format.h>

#include "base/text_file.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::server {
namespace {

using sentrel_client::error::AuthError;

// The texts of one key source: what to say when its file cannot be read or converted.
struct KeyMessages {
    // Both texts are format strings with two places, the path first and the cause second. They are
    // checked only when an error is formatted, where a third {} would throw.
    std::string_view read_failure;
    std::string_view conversion_failure;
};

template <typename Key>
std::expected<Key, AuthError> load_key(const std::string& path, const KeyMessages& messages) {
    // The error of each step is the step's message with the path and the cause.
    auto failed = [&path](std::string_view message) {
        // The message is captured by value because the outer lambda's parameter is gone when this
        // one runs; the path outlives both. The generic cause accepts whatever error type a step
        // reports.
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
    // Only an unset path gives an empty key. A path that is set but cannot be read is an error, so
    // a mistyped path does not pass for a missing one.
    if (!path) return std::optional<Key>();
    ASSIGN_OR_RETURN(Key key, load_key<Key>(*path, messages));
    return std::optional<Key>(std::move(key));
}

}  // namespace

std::expected<crypto::EncodingKey, AuthError> jwt_encoding_key(const config::ServerParams& params) {
    // Points into params without copying; nullptr means that neither table is configured.
    const std::string* path = params.session_jwt_params ? &params.session_jwt_params->jwt_ec_private_key
                              : params.tls_params       ? &params.tls_params->server_private_key
                                                        : nullptr;
    if (!path) return std::unexpected(AuthError::Init("No JWT encoding key: set session_jwt_params or tls_params"));
    return load_key<crypto::EncodingKey>(*path, {"Failed to read JWT encoding key PEM file at {}: {}",
                                                 "Failed to create encoding key from PEM at {}: {}"});
}

// The order of choice must match jwt_encoding_key: if only one of them changed, a configuration
// with both tables would encode with one pair's key and decode with the other's.
std::expected<crypto::DecodingKey, AuthError> jwt_decoding_key(const config::ServerParams& params) {
    const std::string* path = params.session_jwt_params ? &params.session_jwt_params->jwt_ec_public_key
                              : params.tls_params       ? &params.tls_params->server_certificate
                                                        : nullptr;
    if (!path) return std::unexpected(AuthError::Init("No JWT decoding key: set session_jwt_params or tls_params"));
    return load_key<crypto::DecodingKey>(*path, {"Failed to read JWT decoding key PEM file at {}: {}",
                                                 "Failed to create decoding key from PEM at {}: {}"});
}

std::expected<std::optional<crypto::EncodingKey>, AuthError> certificate_encoding_key(const config::ServerParams& params) {
    // Wrapping the path in std::optional gives both branches of the conditional a common type with
    // nullopt.
    return load_optional_key<crypto::EncodingKey>(
        params.certificate_jwt_params ? std::optional(params.certificate_jwt_params->cert_ec_private_key) : std::nullopt,
        {"Failed to read certificate encoding key PEM file at {}: {}",
         "Failed to create certificate encoding key from PEM at {}: {}"});
}

std::expected<std::optional<crypto::DecodingKey>, AuthError> certificate_decoding_key(const config::ServerParams& params) {
    return load_optional_key<crypto::DecodingKey>(
        params.certificate_jwt_params ? std::optional(params.certificate_jwt_params->cert_ec_public_key) : std::nullopt,
        {"Failed to read certificate decoding key PEM file at {}: {}",
         "Failed to create certificate decoding key from PEM at {}: {}"});
}

}  // namespace sentrel::server
