/*
 * Turns PEM texts into JWKS documents for EC P-256 signing keys. A PEM is reduced to its DER
 * SubjectPublicKeyInfo, taken from a certificate or a bare public key, then to the raw curve
 * point, from which the `kid` and the JSON object are rendered once and kept as strings. Key sets
 * are joined from those strings without parsing a PEM again. A bad PEM or key is
 * AuthError::Config; the steps that read configured files turn that into AuthError::Init, adding
 * the path or the caller's text.
 */
#include "session/published_key_sets.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "base/text_file.hpp"
#include "crypto/der.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/openssl_ptr.hpp"
#include "crypto/pem.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::session {
namespace {

using sentrel_client::error::AuthError;

// The form byte 0x04, then X and Y of 32 bytes each: 1 + 32 + 32 = 65.
constexpr std::size_t uncompressed_point_size = 65;
constexpr std::size_t coordinate_size = 32;

std::unexpected<AuthError> config_error(std::string text) {
    return std::unexpected(AuthError::Config(std::move(text)));
}

std::unexpected<AuthError> public_key_error(const std::string& cause) {
    return config_error("Failed to parse public key PEM: " + cause);
}

// The DER SubjectPublicKeyInfo of the certificate that the first PEM block must hold.
std::expected<crypto::Bytes, AuthError> certificate_spki(std::string_view pem) {
    const auto refuse = [](const std::string& cause) {
        return config_error("Failed to parse X.509 certificate: " + cause);
    };
    auto block = crypto::first_pem_block(pem);
    if (!block) return refuse(block.error());
    if (block->label != "CERTIFICATE") {
        return refuse("expected a \"CERTIFICATE\" block, found \"" + block->label + '"');
    }
    // d2i_X509 advances the pointer it is given, so it works on a copy and the block keeps its
    // start.
    const unsigned char* cursor = block->der.data();
    crypto::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(block->der.size())));
    if (!certificate) return refuse(crypto::take_openssl_error());
    const X509_PUBKEY* key_info = X509_get_X509_PUBKEY(certificate.get());
    // Without a buffer the call only measures. The second call writes and advances `out`, which is
    // why `spki` is returned and not `out`.
    const int size = i2d_X509_PUBKEY(key_info, nullptr);
    if (size <= 0) return refuse(crypto::take_openssl_error());
    crypto::Bytes spki(static_cast<std::size_t>(size));
    unsigned char* out = spki.data();
    i2d_X509_PUBKEY(key_info, &out);
    return spki;
}

std::expected<crypto::Bytes, AuthError> public_key_spki(std::string_view pem) {
    auto block = crypto::first_pem_block(pem);
    if (!block) return public_key_error(block.error());
    if (block->label != "PUBLIC KEY") {
        return public_key_error("expected a \"PUBLIC KEY\" block, found \"" + block->label + '"');
    }
    // Copied, since the block ends with this function. Only the label has been checked so far;
    // subject_public_key reads the structure.
    const auto der = block->der.bytes();
    return crypto::Bytes(der.begin(), der.end());
}

// The subject public key bytes: SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }.
// The algorithm is not examined: the point's form alone decides.
std::expected<std::span<const std::uint8_t>, AuthError> subject_public_key(std::span<const std::uint8_t> spki) {
    crypto::DerReader outer(spki);
    auto info = outer.read(crypto::der_tag::sequence);
    if (!info) return public_key_error(info.error());
    crypto::DerReader fields(*info);
    auto algorithm = fields.read(crypto::der_tag::sequence);
    if (!algorithm) return public_key_error(algorithm.error());
    auto bits = fields.read(crypto::der_tag::bit_string);
    if (!bits) return public_key_error(bits.error());
    if (bits->empty()) return public_key_error("empty BIT STRING");
    // A BIT STRING's first content byte counts the unused bits at its end. A key fills whole
    // bytes, so the count must be 0, and it is cut off below. The result is a view: `spki` must
    // outlive it.
    if ((*bits)[0] != 0) return config_error("EC public key BIT STRING is not byte-aligned");
    return bits->subspan(1);
}

// `point` must already have the 65-byte form, as the spans are cut here without a check. The hash
// covers the 64 coordinate bytes without the form byte and gives a `kid` of 64 hex digits. Hex and
// base64url need no JSON escaping, so the object can be joined as plain text.
PublishedKey render_key(std::span<const std::uint8_t> point) {
    const auto coordinates = point.subspan(1);
    PublishedKey key;
    crypto::append_hex(key.kid, crypto::sha256(coordinates));
    key.json = R"({"alg":"ES256","crv":"P-256","kid":")" + key.kid + R"(","kty":"EC","use":"sig","x":")";
    crypto::append_base64(key.json, coordinates.first(coordinate_size), crypto::Base64Variant::UrlNoPad);
    key.json += R"(","y":")";
    crypto::append_base64(key.json, coordinates.subspan(coordinate_size), crypto::Base64Variant::UrlNoPad);
    key.json += R"("})";
    return key;
}

// Each previous key brings its own leading comma, so an empty list still gives valid JSON with the
// current key alone.
JwksData key_set(const PublishedKey& current, std::span<const PreviousKey> previous) {
    std::string json = R"({"keys":[)" + current.json;
    for (const PreviousKey& key : previous) json += ',' + key.published.json;
    return JwksData{json + "]}"};
}

std::unexpected<AuthError> init_error(std::string text) { return std::unexpected(AuthError::Init(std::move(text))); }

std::expected<PreviousKey, AuthError> read_previous_key(const std::string& path) {
    auto pem = base::read_text_file(path);
    if (!pem) return init_error("Failed to read previous public key PEM (" + path + "): " + pem.error());
    auto published = published_key_from_pem(*pem);
    if (!published) {
        return init_error("Failed to build JWKS from previous public key (" + path + "): " + published.error().message());
    }
    // `published` owns its strings, so the PEM text can be moved after it was built from it.
    return PreviousKey{path, std::move(*pem), std::move(*published)};
}

}  // namespace

std::expected<PublishedKey, AuthError> published_key_from_pem(std::string_view pem) {
    // The mention may stand anywhere in the text, yet only the first block is read: a public key
    // followed by a certificate is refused.
    const bool is_certificate = pem.find("BEGIN CERTIFICATE") != std::string_view::npos;
    ASSIGN_OR_RETURN(auto spki, is_certificate ? certificate_spki(pem) : public_key_spki(pem));
    ASSIGN_OR_RETURN(auto point, subject_public_key(spki));
    // The size is compared first, so front() is never called on an empty point. A compressed
    // point, 33 bytes for P-256, is refused here.
    if (point.size() != uncompressed_point_size || point.front() != 0x04) {
        return config_error("Expected 65-byte uncompressed P-256 point, got " + std::to_string(point.size()) +
                            " bytes");
    }
    return render_key(point);
}

std::expected<JwksData, AuthError> build_jwks_from_pem(std::string_view pem) {
    ASSIGN_OR_RETURN(const PublishedKey key, published_key_from_pem(pem));
    return key_set(key, {});
}

JwksData PublishedKeys::jwks() const { return key_set(current, previous); }

std::expected<PublishedKeys, AuthError> read_published_keys(const std::string& path,
                                                            const std::vector<std::string>& previous_paths,
                                                            const PublishedKeyTexts& texts) {
    auto pem = base::read_text_file(path);
    // The texts are format strings known only at run time: `read_failure` may use two arguments,
    // `build_failure` one. A placeholder without an argument makes fmt throw instead of returning
    // an error.
    if (!pem) return init_error(fmt::format(fmt::runtime(texts.read_failure), path, pem.error()));
    auto current = published_key_from_pem(*pem);
    if (!current) return init_error(fmt::format(fmt::runtime(texts.build_failure), current.error().message()));

    PublishedKeys keys{std::move(*current), {}};
    for (const std::string& previous_path : previous_paths) {
        ASSIGN_OR_RETURN(PreviousKey previous, read_previous_key(previous_path));
        // A key listed twice would be published twice under one `kid`.
        if (previous.published.kid == keys.current.kid) {
            return init_error("Previous public key (" + previous_path + ") is the current public key");
        }
        // Keys are compared by `kid`, not by path, so the same key is found again under another
        // file name, or once as a certificate and once as a public key.
        if (std::ranges::find(keys.previous, previous.published.kid,
                              [](const PreviousKey& listed) { return listed.published.kid; }) != keys.previous.end()) {
            return init_error("Previous public key (" + previous_path + ") is listed twice");
        }
        keys.previous.push_back(std::move(previous));
    }
    return keys;
}

std::expected<std::optional<PublishedKeys>, AuthError> build_certificate_jwks(
    const std::optional<config::CertificateJwtParams>& params) {
    // Absent parameters are a success without keys, which callers can tell apart from a failure.
    if (!params) return std::nullopt;
    return read_published_keys(params->cert_ec_public_key, params->previous_public_keys,
                               {"Failed to read certificate public key PEM for JWKS ({}): {}",
                                "Failed to build certificate JWKS: {}"});
}

}  // namespace sentrel::session
