// The token keys start-up builds: each pair with the `kid` of its published key, the previous
// keys after it, and the pairs whose halves do not match refused.

#include "server/token_keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/test_keys.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::server {
namespace {

struct PairFiles {
    std::string private_pem;
    std::string public_pem;
};

class TokenKeysTest : public ::testing::Test {
protected:
    PairFiles write_pair(const std::string& name, const char* curve = "P-256") {
        const auto key = test::generate_ec_key(curve);
        return {dir.write(name + "_private.pem", test::pkcs8_pem(key.get())).string(),
                dir.write(name + "_public.pem", test::public_pem(key.get())).string()};
    }
    static std::vector<std::string> kids_of(const session::JwksData& jwks) {
        std::vector<std::string> kids;
        const auto document = nlohmann::json::parse(jwks.json);
        for (const auto& key : document.at("keys")) kids.push_back(key.at("kid"));
        return kids;
    }

    testing::TempDir dir;
};

TEST_F(TokenKeysTest, PairsNameTheirPublishedKeyAndSessionsKeepTheirPreviousKeys) {
    const PairFiles session = write_pair("session");
    const PairFiles retired = write_pair("retired");
    const PairFiles certificate = write_pair("certificate");
    const PairFiles retired_certificate = write_pair("retired_certificate");
    config::ServerParams params;
    params.session_jwt_params = config::SessionJwtParams{session.private_pem, session.public_pem, {retired.public_pem}};
    params.certificate_jwt_params = config::CertificateJwtParams{certificate.private_pem, certificate.public_pem,
                                                                 {retired_certificate.public_pem}};
    const auto keys = load_token_keys(params);
    ASSERT_TRUE(keys.has_value()) << keys.error().message();

    const auto session_kids = kids_of(keys->session_jwks);
    ASSERT_EQ(session_kids.size(), 2u);
    ASSERT_EQ(keys->session_token->verification_keys.size(), 2u);
    EXPECT_EQ(keys->session_token->key_id(), session_kids[0]);
    EXPECT_EQ(keys->session_token->verification_keys[1].kid(), session_kids[1]);

    const auto certificate_kids = kids_of(*keys->certificate_jwks);
    ASSERT_EQ(certificate_kids.size(), 2u);
    EXPECT_EQ(keys->certificate_token->key_id(), certificate_kids[0]);
    // The server never checks certificate tokens: their previous keys are only published.
    EXPECT_EQ(keys->certificate_token->verification_keys.size(), 1u);
}

TEST_F(TokenKeysTest, RefusesHalvesOfTwoPairs) {
    const PairFiles first = write_pair("first");
    const PairFiles second = write_pair("second");
    config::ServerParams params;
    params.session_jwt_params = config::SessionJwtParams{first.private_pem, second.public_pem, {}};
    const auto session = load_token_keys(params);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), sentrel_client::error::AuthError::Init(
                                   "Session token keys: the private key and the public key are not one pair"));

    params.session_jwt_params = config::SessionJwtParams{first.private_pem, first.public_pem, {}};
    params.certificate_jwt_params = config::CertificateJwtParams{second.private_pem, first.public_pem, {}};
    const auto certificate = load_token_keys(params);
    ASSERT_FALSE(certificate.has_value());
    EXPECT_EQ(certificate.error(), sentrel_client::error::AuthError::Init(
                                       "Certificate token keys: the private key and the public key are not one pair"));
}

// Each key is read, then judged by its curve, and only then are the two compared.
TEST_F(TokenKeysTest, APairOnAnotherCurveIsRefusedForItsCurve) {
    const PairFiles p384 = write_pair("p384", "P-384");
    config::ServerParams params;
    params.session_jwt_params = config::SessionJwtParams{p384.private_pem, p384.public_pem, {}};
    const auto session = load_token_keys(params);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), sentrel_client::error::AuthError::Init(
                                   "Failed to create encoding key from PEM at " + p384.private_pem +
                                   ": the private key is on curve P-384, expected P-256"));
    const PairFiles p256 = write_pair("p256");
    params.session_jwt_params = config::SessionJwtParams{p256.private_pem, p384.public_pem, {}};
    EXPECT_EQ(load_token_keys(params).error(), sentrel_client::error::AuthError::Init(
                                                   "Failed to create decoding key from PEM at " + p384.public_pem +
                                                   ": the public key is on curve P-384, expected P-256"));
}

}  // namespace
}  // namespace sentrel::server
