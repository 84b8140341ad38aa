#include "crypto/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/jws.hpp"
#include "fixtures/test_keys.hpp"

namespace sentrel::crypto {
namespace {

using ::testing::HasSubstr;
using test::certificate_pem;
using test::generate_ec_key;
using test::generate_rsa_key;

// A decoding key is the public half of `signer` when it verifies what `signer` signs.
bool verifies_tokens_of(const DecodingKey& key, const EncodingKey& signer) {
    auto token = sign_compact(R"({"exp":4000000000})", JwsAlgorithm::ES256, signer);
    return token && verify_compact(*token, key, JwsValidation{}).has_value();
}

struct Refusal {
    std::string name;
    std::string pem;
    std::string cause;  // part of the error text
};

template <typename Key>
void expect_refused(std::initializer_list<Refusal> cases) {
    for (const auto& c : cases) {
        const auto key = Key::from_ec_pem(c.pem);
        ASSERT_FALSE(key.has_value()) << c.name;
        EXPECT_THAT(key.error(), HasSubstr(c.cause)) << c.name;
    }
}

TEST(EncodingKey, ReadsPkcs8EcKey) {
    const auto key = generate_ec_key();
    const auto encoding = EncodingKey::from_ec_pem(test::pkcs8_pem(key.get()));
    ASSERT_TRUE(encoding.has_value()) << encoding.error();
    const auto decoding = DecodingKey::from_ec_pem(test::public_pem(key.get()));
    ASSERT_TRUE(decoding.has_value()) << decoding.error();
    EXPECT_TRUE(verifies_tokens_of(*decoding, *encoding));
}

TEST(EncodingKey, RefusesOtherForms) {
    const auto ec = generate_ec_key();
    const auto rsa = generate_rsa_key();
    const auto p384 = generate_ec_key("P-384");
    expect_refused<EncodingKey>({
        {"P-384", test::pkcs8_pem(p384.get()), "the private key is on curve P-384, expected P-256"},
        {"SEC1", test::traditional_pem(ec.get()), R"(found "EC PRIVATE KEY")"},
        {"RSA PKCS#8", test::pkcs8_pem(rsa.get()), "expected an EC key"},
        {"public key", test::public_pem(ec.get()), R"(found "PUBLIC KEY")"},
        {"garbage", "not a key at all", "no PEM block found"},
        {"bad base64", "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n", "Base64"},
        {"bad DER", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "PKCS#8"},
        {"unterminated", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "no END line"},
    });
}

TEST(DecodingKey, ReadsCertificateAndTheFirstOfAChain) {
    const auto leaf = generate_ec_key();
    const auto issuer = generate_ec_key();
    const auto signer = EncodingKey::from_ec_pem(test::pkcs8_pem(leaf.get()));
    ASSERT_TRUE(signer.has_value());

    const auto single = DecodingKey::from_ec_pem(certificate_pem(leaf.get()));
    ASSERT_TRUE(single.has_value()) << single.error();
    EXPECT_TRUE(verifies_tokens_of(*single, *signer));

    const auto chain = DecodingKey::from_ec_pem(certificate_pem(leaf.get()) + certificate_pem(issuer.get()));
    ASSERT_TRUE(chain.has_value()) << chain.error();
    EXPECT_TRUE(verifies_tokens_of(*chain, *signer));

    const auto reversed = DecodingKey::from_ec_pem(certificate_pem(issuer.get()) + certificate_pem(leaf.get()));
    ASSERT_TRUE(reversed.has_value());
    EXPECT_FALSE(verifies_tokens_of(*reversed, *signer));
}

TEST(DecodingKey, RefusesOtherForms) {
    const auto ec = generate_ec_key();
    const auto rsa = generate_rsa_key();
    const auto secp256k1 = generate_ec_key("secp256k1");
    expect_refused<DecodingKey>({
        {"P-521 public key", test::public_pem(generate_ec_key("P-521").get()), "the public key is on curve P-521, expected P-256"},
        {"secp256k1 certificate", certificate_pem(secp256k1.get()), "the public key is on curve secp256k1, expected P-256"},
        {"RSA public key", test::public_pem(rsa.get()), "expected an EC key"},
        {"RSA certificate", certificate_pem(rsa.get()), "expected an EC key"},
        {"private key", test::pkcs8_pem(ec.get()), R"(found "PRIVATE KEY")"},
        {"garbage", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "invalid public key"},
        {"bad certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "invalid X.509"},
        {"empty", "", "no PEM block found"},
    });
}

}  // namespace
}  // namespace sentrel::crypto
