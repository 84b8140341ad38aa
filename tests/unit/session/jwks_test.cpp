#include "session/published_key_sets.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/test_keys.hpp"

namespace sentrel::session {
namespace {

using ::testing::StartsWith;
using sentrel_client::error::AuthError;

// The key set of tests/fixtures/keys/es256_public.pem, worked out independently of this code.
constexpr std::string_view fixture_jwks =
    R"({"keys":[{"alg":"ES256","crv":"P-256","kid":"e9f1b5842ddcb52335efbf7460cbb5b9803b034bf299dd7a38c7c884731f6c48",)"
    R"("kty":"EC","use":"sig","x":"G0oEMQogq2Mk7W72qFbeysD7Lw5DD7EvzNWSCdLtOqw",)"
    R"("y":"24qQF25KpyoholEYtgmuN_i_7x6c8hGEJ_FWyPDV8YI"}]})";

std::string config_message(const std::string& text) { return AuthError::Config(text).message(); }

TEST(Jwks, PublicKeyAndCertificateOfOneKeyGiveTheSameDocument) {
    const auto from_key = build_jwks_from_pem(test::read_fixture("keys/es256_public.pem"));
    ASSERT_TRUE(from_key.has_value()) << from_key.error().message();
    EXPECT_EQ(from_key->json, fixture_jwks);

    const auto from_certificate = build_jwks_from_pem(test::read_fixture("keys/es256_certificate.pem"));
    ASSERT_TRUE(from_certificate.has_value()) << from_certificate.error().message();
    EXPECT_EQ(from_certificate->json, fixture_jwks);

    const auto other = test::generate_ec_key();
    const auto chain = build_jwks_from_pem(test::read_fixture("keys/es256_certificate.pem") +
                                           test::certificate_pem(other.get()));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->json, fixture_jwks);
}

TEST(Jwks, Refusals) {
    const auto ec = test::generate_ec_key();
    const auto rsa = test::generate_rsa_key();
    const std::string rsa_public = test::public_pem(rsa.get());
    const std::string ec_public = test::public_pem(ec.get());
    struct Case {
        std::string name;
        std::string pem;
        std::string message;  // prefix of the Config error text
    };
    const Case cases[] = {
        {"compressed point", test::compressed_public_pem(test::generate_ec_key().get()),
         "Expected 65-byte uncompressed P-256 point, got 33 bytes"},
        {"RSA key", rsa_public, "Expected 65-byte uncompressed P-256 point, got 270 bytes"},
        {"EC private key", test::traditional_pem(ec.get()), "Failed to parse public key PEM: "},
        {"PKCS#8 private key", test::pkcs8_pem(ec.get()), "Failed to parse public key PEM: "},
        {"garbage", "hello", "Failed to parse public key PEM: "},
        {"key then certificate", ec_public + test::certificate_pem(ec.get()), "Failed to parse X.509 certificate: "},
        {"broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "Failed to parse X.509 certificate: "},
        {"unaligned BIT STRING", "-----BEGIN PUBLIC KEY-----\nMAcwAAMDAQAA\n-----END PUBLIC KEY-----\n",
         "EC public key BIT STRING is not byte-aligned"},
    };
    for (const auto& c : cases) {
        const auto jwks = build_jwks_from_pem(c.pem);
        ASSERT_FALSE(jwks.has_value()) << c.name;
        EXPECT_EQ(jwks.error().kind(), AuthError::Kind::Config) << c.name;
        EXPECT_THAT(jwks.error().message(), StartsWith(config_message(c.message))) << c.name;
    }
}

sentrel::config::CertificateJwtParams certificate_params(std::string public_key) {
    return {.cert_ec_private_key = "unused.pem", .cert_ec_public_key = std::move(public_key)};
}

TEST(CertificateJwks, AbsentReadFailureAndInnerError) {
    const auto absent = build_certificate_jwks(std::nullopt);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    const std::string fixture = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/es256_public.pem";
    const auto built = build_certificate_jwks(certificate_params(fixture));
    ASSERT_TRUE(built.has_value() && built->has_value());
    EXPECT_EQ((*built)->json, fixture_jwks);

    const auto missing = build_certificate_jwks(certificate_params("/nonexistent/cert.pem"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), AuthError::Init("Failed to read certificate public key PEM for JWKS "
                                               "(/nonexistent/cert.pem): No such file or directory"));

    const auto path = std::filesystem::temp_directory_path() / ("sentrel_jwks_" + std::to_string(::getpid()) + ".pem");
    std::ofstream(path) << test::pkcs8_pem(test::generate_ec_key().get());
    const auto inner = build_certificate_jwks(certificate_params(path.string()));
    std::filesystem::remove(path);
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().kind(), AuthError::Kind::Init);
    EXPECT_THAT(inner.error().text(),
                StartsWith("Failed to build certificate JWKS: Configuration error: Failed to parse public key PEM: "));
}

}  // namespace
}  // namespace sentrel::session
