/*
 * Generates a key pair or an HMAC secret, describes it as a JWK and signs compact JWTs with it
 * through OpenSSL. A TestKey's kind decides which material is used: the HMAC kind works with the
 * random secret, the others with the EVP_PKEY. Both signing paths build the header and claims
 * through one helper, so they differ just in how the third part comes about. The `alg` text picks
 * the digest and padding, and it has to suit the kind of the key.
 */
#include "support/test_tokens.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "crypto/encoding.hpp"

namespace sentrel::testing {
namespace {

using crypto::base64url_encode;
using Bytes = std::vector<unsigned char>;

std::shared_ptr<EVP_PKEY> generate(TestKeyKind kind) {
    EVP_PKEY* key = nullptr;
    switch (kind) {
        case TestKeyKind::Rsa:
            key = EVP_RSA_gen(2048);
            break;
        case TestKeyKind::WeakRsa:
            key = EVP_RSA_gen(512);
            break;
        case TestKeyKind::P256:
            key = EVP_EC_gen("P-256");
            break;
        case TestKeyKind::P384:
            key = EVP_EC_gen("P-384");
            break;
        case TestKeyKind::Ed25519:
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
        case TestKeyKind::Hmac:
            // HMAC has no EVP_PKEY, so it returns before the null check below, which would take it
            // for a failed generation.
            return nullptr;
    }
    if (!key) throw std::runtime_error("key generation failed");
    return {key, EVP_PKEY_free};
}

std::string b64(const Bytes& bytes) { return base64url_encode(bytes); }

// Gives the number big-endian without leading zeros, as a JWK wants `n` and `e`: 65537 becomes the
// three bytes 01 00 01. OpenSSL allocates the BIGNUM because `bn` starts as null, so it is freed
// here.
Bytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The digits after the two-letter prefix name the hash: "PS384" gives "384", then "SHA384".
// Ed25519 hashes internally, and OpenSSL requires a null digest for it.
const EVP_MD* digest_for(const std::string& alg) {
    if (alg == "EdDSA") return nullptr;
    const std::string bits = alg.substr(2);
    return EVP_get_digestbyname(("SHA" + bits).c_str());
}

// OpenSSL writes an ECDSA signature as a DER sequence of variable length, while JWS wants r and s
// side by side at full width. Padding on the left keeps a short r or s in place: for P-256 `half`
// is 32 and the result has 64 bytes. `r` and `s` belong to `sig`, so it is freed after both are
// copied.
Bytes der_to_raw(const Bytes& der, std::size_t half) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes raw(2 * half);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, static_cast<int>(half));
    ECDSA_SIG_free(sig);
    return raw;
}

std::string signing_input(const std::string& alg, const nlohmann::json& claims, const std::string& kid,
                          const nlohmann::json& extra_header) {
    nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
    if (!kid.empty()) header["kid"] = kid;
    // Comes last so that a test can replace `alg`, `typ` or `kid` as well as add members. A
    // replaced `alg` changes the header text alone; sign() still computes with its own argument.
    header.update(extra_header);
    return base64url_encode(crypto::as_bytes(header.dump())) + "." + base64url_encode(crypto::as_bytes(claims.dump()));
}

}  // namespace

TestKey::TestKey(TestKeyKind kind) : kind_(kind), key_(generate(kind)), secret_(32, '\0') {
    RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), static_cast<int>(secret_.size()));
}

nlohmann::json TestKey::jwk(const std::string& kid) const {
    nlohmann::json jwk;
    switch (kind_) {
        case TestKeyKind::Rsa:
        case TestKeyKind::WeakRsa:
            jwk = {{"kty", "RSA"}, {"n", b64(bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
                   {"e", b64(bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E))}};
            break;
        case TestKeyKind::P256:
        case TestKeyKind::P384: {
            Bytes point(200);
            std::size_t size = 0;
            EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size);
            // The point is uncompressed: a byte 04, then X and Y of equal length. P-256 gives 65
            // bytes and a half of 32, P-384 gives 97 and 48.
            const std::size_t half = (size - 1) / 2;
            jwk = {{"kty", "EC"}, {"crv", kind_ == TestKeyKind::P256 ? "P-256" : "P-384"},
                   {"x", b64(Bytes(point.begin() + 1, point.begin() + 1 + half))},
                   {"y", b64(Bytes(point.begin() + 1 + half, point.begin() + size))}};
            break;
        }
        case TestKeyKind::Ed25519: {
            Bytes raw(32);
            std::size_t size = raw.size();
            EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
            jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", b64(raw)}};
            break;
        }
        case TestKeyKind::Hmac:
            jwk = {{"kty", "oct"}, {"k", b64(Bytes(secret_.begin(), secret_.end()))}};
            break;
    }
    jwk["kid"] = kid;
    return jwk;
}

nlohmann::json TestKey::jwk_with_exponent_one(const std::string& kid) const {
    nlohmann::json jwk = this->jwk(kid);
    // With the exponent 1, verification raises the signature to the power 1, which leaves it as it
    // was.
    jwk["e"] = b64(Bytes{1});
    return jwk;
}

std::string TestKey::forge_for_exponent_one(const nlohmann::json& claims, const std::string& kid) const {
    const std::string input = signing_input("RS256", claims, kid, nlohmann::json::object());
    // EMSA-PKCS1-v1_5: 00 01 FF.. 00, the DER DigestInfo prefix of SHA-256, the digest.
    const Bytes digest_info{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digest(32);
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    const std::size_t size = bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N).size();
    Bytes encoded{0x00, 0x01};
    // The new length counts the 00 01 already there. For a 2048-bit modulus it is 256 - 19 - 32 -
    // 1 = 204, so 202 bytes of FF are added; the 00, the prefix and the digest then fill up the
    // 256 bytes. The leading 00 keeps the number below the modulus.
    encoded.resize(size - digest_info.size() - digest.size() - 1, 0xFF);
    encoded.push_back(0x00);
    encoded.insert(encoded.end(), digest_info.begin(), digest_info.end());
    encoded.insert(encoded.end(), digest.begin(), digest.end());
    return input + "." + base64url_encode(encoded);
}

std::string TestKey::sign(const std::string& alg, const nlohmann::json& claims, const std::string& kid,
                          const nlohmann::json& extra_header) const {
    std::string input = signing_input(alg, claims, kid, extra_header);
    Bytes signature;
    if (kind_ == TestKeyKind::Hmac) {
        signature.resize(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        HMAC(digest_for(alg), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), signature.data(), &size);
        signature.resize(size);
    } else {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pkey_ctx = nullptr;
        // `pkey_ctx` belongs to `ctx` and is freed with it. It exists only after this call, so the
        // PSS options have to follow.
        EVP_DigestSignInit(ctx, &pkey_ctx, digest_for(alg), nullptr, key_.get());
        if (alg.starts_with("PS")) {
            EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING);
            // JWS requires a PSS salt as long as the digest, 32 bytes for PS256.
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST);
        }
        std::size_t size = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(input.data());
        // The first call asks for the largest size. A DER signature can turn out shorter, hence
        // the second resize, without which stray zero bytes would follow it. Ed25519 needs this
        // one-shot call, as it cannot sign in pieces.
        EVP_DigestSign(ctx, nullptr, &size, data, input.size());
        signature.resize(size);
        EVP_DigestSign(ctx, signature.data(), &size, data, input.size());
        signature.resize(size);
        EVP_MD_CTX_free(ctx);
        // The width follows the curve of the key and not `alg`.
        if (kind_ == TestKeyKind::P256) signature = der_to_raw(signature, 32);
        if (kind_ == TestKeyKind::P384) signature = der_to_raw(signature, 48);
    }
    return input + "." + base64url_encode(signature);
}

std::string key_set(const std::vector<nlohmann::json>& keys) { return nlohmann::json{{"keys", keys}}.dump(); }

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace sentrel::testing
