/*
 * Turns PEM text into P-256 key objects for ES256. Both loaders take the first PEM block, pick an
 * OpenSSL DER parser that suits its label, and pass the parsed key through one shared check of
 * type and curve before wrapping it in shared ownership. Failures come back as text that names the
 * cause; where an OpenSSL parser failed, its queued errors are drained into that text.
 */
#include "crypto/keys.hpp"

#include <array>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypto/failure.hpp"
#include "crypto/openssl_ptr.hpp"
#include "crypto/pem.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::crypto {
namespace {

std::string wrong_block(std::string_view expected, std::string_view found) {
    std::string text = "expected ";
    text += expected;
    text += ", found \"";
    text += found;
    text += '"';
    return text;
}

// The curve's NIST name ("P-384") where it has one, else OpenSSL's ("secp256k1").
std::string curve_name(EVP_PKEY* key) {
    std::array<char, 64> group{};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), nullptr) != 1) {
        // The failed lookup may have queued an error, which would otherwise turn up in the next
        // text built by take_openssl_error.
        ERR_clear_error();
        return "an unknown curve";
    }
    // OpenSSL gives P-256 its own short name, "prime256v1"; the NIST lookup turns that into the
    // "P-256" that require_p256 compares with.
    const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group.data()));
    return nist ? nist : group.data();
}

// The keys sign and verify ES256, whose curve is P-256: a key on another curve would only fail
// later, as halves that seem not to match.
std::expected<std::shared_ptr<EVP_PKEY>, std::string> require_p256(EvpPkeyPtr key, std::string_view what) {
    // The type is checked before the curve because a key of another type, such as RSA, has no
    // group name and would be reported as being on "an unknown curve".
    if (!EVP_PKEY_is_a(key.get(), "EC")) {
        const char* type = EVP_PKEY_get0_type_name(key.get());
        return std::unexpected(std::string(what) + " is " + (type ? type : "an unknown type") +
                               ", expected an EC key");
    }
    if (const std::string curve = curve_name(key.get()); curve != "P-256") {
        return std::unexpected(std::string(what) + " is on curve " + curve + ", expected P-256");
    }
    // OpenSSL allocated the key, so the shared pointer needs EVP_PKEY_free as its deleter; it also
    // calls it if allocating the control block throws after the release.
    return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

}  // namespace

std::expected<EncodingKey, std::string> EncodingKey::from_ec_pem(std::string_view pem) {
    ASSIGN_OR_RETURN(const auto block, first_pem_block(pem));
    if (block.label != "PRIVATE KEY") {
        return std::unexpected(wrong_block("a PKCS#8 \"PRIVATE KEY\" block", block.label));
    }
    // The d2i functions advance the pointer they are given, so they get a local copy and not the
    // buffer's own start.
    const unsigned char* cursor = block.der.data();
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(block.der.size())));
    if (!info) return failure("invalid PKCS#8 private key: " + take_openssl_error());
    EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return failure("unusable PKCS#8 private key: " + take_openssl_error());
    ASSIGN_OR_RETURN(auto shared, require_p256(std::move(key), "the private key"));
    return EncodingKey(std::move(shared));
}

std::expected<DecodingKey, std::string> DecodingKey::from_ec_pem(std::string_view pem) {
    ASSIGN_OR_RETURN(const auto block, first_pem_block(pem));
    const unsigned char* cursor = block.der.data();
    const long size = static_cast<long>(block.der.size());
    EvpPkeyPtr key;
    if (block.label == "PUBLIC KEY") {
        key.reset(d2i_PUBKEY(nullptr, &cursor, size));
        if (!key) return failure("invalid public key: " + take_openssl_error());
    } else if (block.label == "CERTIFICATE") {
        X509Ptr certificate(d2i_X509(nullptr, &cursor, size));
        if (!certificate) return failure("invalid X.509 certificate: " + take_openssl_error());
        // X509_get_pubkey returns a reference of its own, so the key outlives the certificate,
        // which is freed at the end of this branch.
        key.reset(X509_get_pubkey(certificate.get()));
        if (!key) return failure("unusable certificate public key: " + take_openssl_error());
    } else {
        return std::unexpected(wrong_block("a \"PUBLIC KEY\" or \"CERTIFICATE\" block", block.label));
    }
    ASSIGN_OR_RETURN(auto shared, require_p256(std::move(key), "the public key"));
    return DecodingKey(std::move(shared));
}

}  // namespace sentrel::crypto
