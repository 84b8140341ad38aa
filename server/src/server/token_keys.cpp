/*
 * Loads the keys that sign and verify tokens, together with the key sets to publish for them.
 * load_token_keys needs the session keys and takes the certificate keys when they are configured.
 * Both kinds go the same way: read the two halves, check that they belong together, then build the
 * signing configuration and the JWKS from the same published keys, so that key ids agree between
 * them. An error at any step ends the loading, and no partial result is returned.
 */
#include "server/token_keys.hpp"

#include "sentrel_client/error/expected_macros.hpp"
#include "server/key_sources.hpp"

namespace sentrel::server {
namespace {

using sentrel_client::error::AuthError;

// One algorithm for the pair check and for each verification key, so changing it affects session
// and certificate tokens alike.
constexpr crypto::JwsAlgorithm algorithm = crypto::JwsAlgorithm::ES256;

// The session key set is published from the verification key's own file.
std::expected<session::PublishedKeys, AuthError> session_published_keys(const config::ServerParams& params) {
    // Without session key parameters of its own, the server publishes the key of its TLS
    // certificate and has no previous keys. tls_params must be set in that case, as it is
    // dereferenced unchecked.
    const auto& own = params.session_jwt_params;
    return session::read_published_keys(
        own ? own->jwt_ec_public_key : params.tls_params->server_certificate,
        own ? own->previous_public_keys : std::vector<std::string>{},
        {"Failed to read JWT public key PEM for JWKS ({}): {}", "Failed to build JWKS: {}"});
}

// The key id is taken from the published entry, so a token signed before a key change finds its
// key under the id that the JWKS shows. The path goes into the error, because several previous
// keys may be configured.
std::expected<crypto::VerificationKey, AuthError> previous_verification_key(const session::PreviousKey& previous) {
    auto key = crypto::DecodingKey::from_ec_pem(previous.pem);
    if (!key) {
        return std::unexpected(AuthError::Init("Failed to create decoding key from previous public key PEM at " +
                                               previous.path + ": " + key.error()));
    }
    return crypto::VerificationKey(algorithm, previous.published.kid, std::move(*key));
}

// Halves of two pairs would sign tokens that the published key refuses: every login would make a
// session that no instance accepts.
std::expected<void, AuthError> check_pair(const crypto::EncodingKey& signing, const crypto::DecodingKey& verifying,
                                          std::string_view tokens) {
    // A small token is signed with the private half and verified with the public one. A failure to
    // sign and a failure to verify give the same error.
    const auto probe = crypto::sign_compact(R"({"exp":0})", algorithm, signing);
    if (probe && crypto::verify_compact(*probe, verifying, crypto::JwsValidation{.algorithm = algorithm}, 0)) return {};
    return std::unexpected(
        AuthError::Init(std::string(tokens) + " token keys: the private key and the public key are not one pair"));
}

std::shared_ptr<const session::JwtTokenConfig> token_config(crypto::EncodingKey encoding_key,
                                                             std::vector<crypto::VerificationKey> keys) {
    return std::make_shared<const session::JwtTokenConfig>(
        session::JwtTokenConfig{.encoding_key = std::move(encoding_key), .verification_keys = std::move(keys)});
}

struct SigningKeys {
    std::shared_ptr<const session::JwtTokenConfig> config;
    session::JwksData jwks;
};

std::expected<SigningKeys, AuthError> session_keys(const config::ServerParams& params) {
    ASSIGN_OR_RETURN(auto encoding_key, jwt_encoding_key(params));
    ASSIGN_OR_RETURN(auto decoding_key, jwt_decoding_key(params));
    // This must come before the decoding key is moved into the list below.
    RETURN_IF_ERROR(check_pair(encoding_key, decoding_key, "Session"));
    ASSIGN_OR_RETURN(const session::PublishedKeys published, session_published_keys(params));
    std::vector<crypto::VerificationKey> keys;
    // The current key comes first and the previous ones follow in their published order: two
    // previous keys make a list of three. Signing uses the current private key alone.
    keys.emplace_back(algorithm, published.current.kid, std::move(decoding_key));
    for (const session::PreviousKey& previous : published.previous) {
        ASSIGN_OR_RETURN(auto key, previous_verification_key(previous));
        keys.push_back(std::move(key));
    }
    return SigningKeys{token_config(std::move(encoding_key), std::move(keys)), published.jwks()};
}

// Certificate tokens need both keys; a key configured alone is dropped. The server never checks
// certificate tokens, so their previous keys are only published.
std::expected<std::optional<SigningKeys>, AuthError> certificate_keys(const config::ServerParams& params) {
    // Moving the keys out of the optionals through the macro trips a false -Wmaybe-uninitialized
    // of GCC 12.
    auto encoding = certificate_encoding_key(params);
    // Each result is checked for an error before any is checked for absence, so an unreadable key
    // stops the loading even when its other half is not configured.
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    auto decoding = certificate_decoding_key(params);
    if (!decoding) return std::unexpected(std::move(decoding.error()));
    auto published = session::build_certificate_jwks(params.certificate_jwt_params);
    if (!published) return std::unexpected(std::move(published.error()));
    // From here on all three optionals hold a value, which the dereferences below rely on.
    if (!*encoding || !*decoding || !*published) return std::nullopt;
    RETURN_IF_ERROR(check_pair(**encoding, **decoding, "Certificate"));
    std::vector<crypto::VerificationKey> keys;
    keys.emplace_back(algorithm, (*published)->current.kid, std::move(**decoding));
    return SigningKeys{token_config(std::move(**encoding), std::move(keys)), (*published)->jwks()};
}

}  // namespace

std::expected<TokenKeys, AuthError> load_token_keys(const config::ServerParams& params) {
    ASSIGN_OR_RETURN(SigningKeys session, session_keys(params));
    ASSIGN_OR_RETURN(std::optional<SigningKeys> certificate, certificate_keys(params));
    // The certificate configuration and its JWKS are absent together or present together, so a
    // null configuration also means that there is no key set to publish.
    if (!certificate) return TokenKeys{std::move(session.config), std::move(session.jwks), nullptr, std::nullopt};
    return TokenKeys{std::move(session.config), std::move(session.jwks), std::move(certificate->config),
                     std::move(certificate->jwks)};
}

}  // namespace sentrel::server
