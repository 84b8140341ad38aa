/*
 * Reads the header of a JWT and verifies its signature with HMAC, RSA, ECDSA or EdDSA, driven by
 * one table of algorithm properties. The steps are separate: the header yields an algorithm and
 * perhaps a `kid`, with nothing verified yet; the caller finds a key, can compare it with the
 * algorithm, and then asks for the signature check. That check uses the algorithm it is given and
 * does not read the header again. It returns the decoded claims text, leaving parsing and the time
 * and audience rules to the caller.
 */
#include "crypto/jwt_signature.hpp"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "crypto/encoding.hpp"
#include "crypto/failure.hpp"
#include "crypto/openssl_ptr.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "vantor_logger/debug_text.hpp"

namespace sentrel::crypto {
namespace {

struct AlgorithmInfo {
    JwtAlgorithm algorithm;
    std::string_view name;
    JwkKeyType key_type;
    const char* digest;          // null for EdDSA
    bool pss = false;            // RSA-PSS padding instead of PKCS#1 v1.5
    std::string_view curve = {};  // EC algorithms only
    std::size_t ecdsa_signature_size = 0;  // r || s, each as wide as the curve's order
};

// The rows must stand in the order of JwtAlgorithm's values, because `info` uses the value as an
// index; a row out of place would pair an algorithm with another's digest and key type.
const std::array<AlgorithmInfo, 12>& algorithms() {
    static const std::array<AlgorithmInfo, 12> all{{
        {JwtAlgorithm::HS256, "HS256", JwkKeyType::Oct, "SHA256"},
        {JwtAlgorithm::HS384, "HS384", JwkKeyType::Oct, "SHA384"},
        {JwtAlgorithm::HS512, "HS512", JwkKeyType::Oct, "SHA512"},
        {JwtAlgorithm::ES256, "ES256", JwkKeyType::Ec, "SHA256", false, "P-256", 64},
        {JwtAlgorithm::ES384, "ES384", JwkKeyType::Ec, "SHA384", false, "P-384", 96},
        {JwtAlgorithm::RS256, "RS256", JwkKeyType::Rsa, "SHA256"},
        {JwtAlgorithm::RS384, "RS384", JwkKeyType::Rsa, "SHA384"},
        {JwtAlgorithm::RS512, "RS512", JwkKeyType::Rsa, "SHA512"},
        {JwtAlgorithm::PS256, "PS256", JwkKeyType::Rsa, "SHA256", true},
        {JwtAlgorithm::PS384, "PS384", JwkKeyType::Rsa, "SHA384", true},
        {JwtAlgorithm::PS512, "PS512", JwkKeyType::Rsa, "SHA512", true},
        {JwtAlgorithm::EdDSA, "EdDSA", JwkKeyType::Okp, nullptr},
    }};
    return all;
}

const AlgorithmInfo& info(JwtAlgorithm algorithm) { return algorithms()[static_cast<std::size_t>(algorithm)]; }

// A null digest is what OpenSSL expects for EdDSA, whose scheme does its own hashing.
const EVP_MD* digest_of(const AlgorithmInfo& algorithm) {
    return algorithm.digest ? EVP_get_digestbyname(algorithm.digest) : nullptr;
}

bool hmac_matches(std::string_view input, const Bytes& signature, const AlgorithmInfo& algorithm,
                  const JwkVerificationKey& key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
    unsigned int mac_size = 0;
    const auto* secret = key.secret().data();
    if (!HMAC(digest_of(algorithm), secret, static_cast<int>(key.secret().size()), as_bytes(input).data(),
              input.size(), mac.data(), &mac_size)) {
        return false;
    }
    // The sizes are compared first, which keeps the comparison within both buffers. CRYPTO_memcmp
    // takes the same time wherever the bytes differ, so timing does not reveal how much of the MAC
    // matched.
    return mac_size == signature.size() && CRYPTO_memcmp(mac.data(), signature.data(), mac_size) == 0;
}

// JWS carries ECDSA signatures as r || s of exactly the curve's size; OpenSSL wants DER. Any
// other length is refused: a padded re-encoding would otherwise verify as a second form.
std::optional<Bytes> ecdsa_raw_to_der(const Bytes& raw, std::size_t expected_size) {
    if (raw.size() != expected_size) return std::nullopt;
    const auto half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, OpensslDeleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    // On success ECDSA_SIG_set0 takes ownership of both numbers, so they are freed by hand only on
    // this failure path. BN_free accepts null, which covers the case where just one allocation
    // failed.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is
    // released with OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    if (size <= 0) return std::nullopt;
    Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
}

bool public_key_verifies(std::string_view input, const Bytes& signature, const AlgorithmInfo& algorithm,
                         const JwkVerificationKey& key) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Set by the init call and owned by `ctx`, so it must not be freed here.
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pkey_ctx, digest_of(algorithm), nullptr, key.public_key()) != 1) {
        return false;
    }
    // Padding is set after the init call, which creates the context it applies to. The salt must
    // be as long as the digest, 32 bytes for PS256; a signature with another salt length is
    // refused.
    if (algorithm.pss && (EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                          EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
        return false;
    }
    // Declared outside the branch because `checked` may point into it until the final call.
    std::optional<Bytes> der;
    const Bytes* checked = &signature;
    if (algorithm.key_type == JwkKeyType::Ec) {
        der = ecdsa_raw_to_der(signature, algorithm.ecdsa_signature_size);
        if (!der) return false;
        checked = &*der;
    }
    // The one-shot call is needed for EdDSA, which has no streaming form here. Anything but 1
    // counts as a refusal, negative error codes included.
    return EVP_DigestVerify(ctx.get(), checked->data(), checked->size(), as_bytes(input).data(), input.size()) == 1;
}

// Keeps a key to its own kind of algorithm: an RSA key cannot serve as an HMAC secret, and a P-384
// key is refused for ES256. Rows without a curve skip the curve test.
std::expected<void, std::string> check_key_suits(const AlgorithmInfo& algorithm, const JwkVerificationKey& key) {
    if (key.key_type() != algorithm.key_type || (!algorithm.curve.empty() && key.curve() != algorithm.curve)) {
        return failure("the key does not suit algorithm " + std::string(algorithm.name));
    }
    return {};
}

}  // namespace

std::string_view jwt_algorithm_name(JwtAlgorithm algorithm) { return info(algorithm).name; }

std::expected<JwtHeader, std::string> read_jwt_header(std::string_view token) {
    const auto last_dot = token.rfind('.');
    // A dot at position 0 is refused here because `last_dot - 1` would wrap around and make the
    // next search cover the whole token.
    if (last_dot == std::string_view::npos || last_dot == 0) return failure("the token does not have three segments");
    // Dots are counted from the right, so a surplus one ends up in the header text: a.b.c.d gives
    // a.b, and a dot is not in the Base64url alphabet.
    const auto second_dot = token.rfind('.', last_dot - 1);
    if (second_dot == std::string_view::npos) return failure("the token does not have three segments");
    const auto header_text = token.substr(0, second_dot);
    auto decoded = decode_base64<std::string>(header_text, Base64Variant::UrlNoPad);
    if (!decoded) return failure("the header is not valid Base64url: " + decoded.error());
    const auto header = nlohmann::json::parse(*decoded, nullptr, false);
    if (!header.is_object()) return failure("the header is not a JSON object");
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) return failure("the header has no `alg` text");
    const auto& name = alg->get_ref<const std::string&>();
    // The name must match a row exactly, including case. `none` has no row and is refused like any
    // unknown name.
    const auto known = std::ranges::find(algorithms(), std::string_view(name), &AlgorithmInfo::name);
    // Quoted with escapes: the text comes from an unverified token and may end up in a log line.
    if (known == algorithms().end()) return failure("unknown algorithm " + vantor_logger::debug_quoted(name));
    // No header extension is understood here, so none that must be understood can be honoured.
    if (header.contains("crit")) return failure("header has crit");
    JwtHeader result{known->algorithm, std::nullopt};
    // A null `kid` counts as absent; any other value that is not a text is an error.
    if (const auto kid = header.find("kid"); kid != header.end() && !kid->is_null()) {
        if (!kid->is_string()) return failure("the header's `kid` is not a text");
        result.kid = kid->get<std::string>();
    }
    return result;
}

std::expected<void, std::string> check_key_algorithm(const Jwk& jwk, JwtAlgorithm algorithm) {
    const auto alg = jwk.alg();
    // A key that states no algorithm of its own is accepted for any; its type and curve are
    // checked later, during verification.
    if (!alg || *alg == jwt_algorithm_name(algorithm)) return {};
    return failure("key `" + jwk.kid().value_or("") + "` is for " + *alg + ", not " +
                   std::string(jwt_algorithm_name(algorithm)));
}

std::expected<std::string, std::string> verify_jwt_signature(std::string_view token, JwtAlgorithm algorithm,
                                                             const JwkVerificationKey& key) {
    const auto first_dot = token.find('.');
    const auto last_dot = token.rfind('.');
    if (first_dot == std::string_view::npos || token.find('.', first_dot + 1) != last_dot) {
        return failure("malformed token: expected three dot-separated segments");
    }
    const AlgorithmInfo& chosen = info(algorithm);
    // Comes before any cryptography because the branch below reads either the secret or the public
    // key, depending on the algorithm's key type.
    RETURN_IF_ERROR(check_key_suits(chosen, key));
    auto signature = base64url_decode(token.substr(last_dot + 1));
    if (!signature) return failure("the signature is not valid Base64url: " + signature.error());
    // The encoded text as received, up to but not including the last dot, is what was signed.
    const auto signed_input = token.substr(0, last_dot);
    const bool valid = chosen.key_type == JwkKeyType::Oct ? hmac_matches(signed_input, *signature, chosen, key)
                                                          : public_key_verifies(signed_input, *signature, chosen, key);
    // A refused signature leaves entries in the thread's error queue; later calls must not see them.
    ERR_clear_error();
    if (!valid) return failure("invalid signature");
    // Decoded only after the signature has passed, so the caller receives no claims text from a
    // refused token.
    auto claims = decode_base64<std::string>(token.substr(first_dot + 1, last_dot - first_dot - 1),
                                             Base64Variant::UrlNoPad);
    if (!claims) return failure("the claims are not valid Base64url: " + claims.error());
    return std::move(*claims);
}

}  // namespace sentrel::crypto
