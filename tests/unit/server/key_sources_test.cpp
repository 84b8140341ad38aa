// Where the token keys come from, and how their failures read.

#include <gtest/gtest.h>

#include "server/key_sources.hpp"
#include "fixtures/test_keys.hpp"
#include "support/test_dirs.hpp"

namespace params = sentrel::config;
namespace keys = sentrel::test;
namespace server = sentrel::server;

namespace {

// Each test gets a fresh directory with one EC key written as PKCS#8, SEC1, public key and
// certificate, and an RSA key as PKCS#8. The key source functions are given paths, so the files
// have to exist before a configuration names them.
class KeySources : public ::testing::Test {
protected:
    void SetUp() override {
        auto key = keys::generate_ec_key();
        private_pem = dir.write("private.pem", keys::pkcs8_pem(key.get())).string();
        public_pem = dir.write("public.pem", keys::public_pem(key.get())).string();
        certificate = dir.write("cert.pem", keys::certificate_pem(key.get())).string();
        auto rsa = keys::generate_rsa_key();
        // The same EC key as in private.pem, so its refusal later comes from the encoding and not
        // from the key.
        sec1_pem = dir.write("sec1.pem", keys::traditional_pem(key.get())).string();
        rsa_pem = dir.write("rsa.pem", keys::pkcs8_pem(rsa.get())).string();
    }

    // Brings results of different value types to one string, so that success and the exact error
    // can be compared in the same way.
    template <typename R>
    static std::string message_of(const R& result) {
        return result ? "<ok>" : result.error().message();
    }

    sentrel::testing::TempDir dir;
    std::string private_pem, public_pem, certificate, sec1_pem, rsa_pem;
};

TEST_F(KeySources, SessionKeysPreferTheirOwnTableOverTls) {
    params::ServerParams config;
    EXPECT_EQ(message_of(server::jwt_encoding_key(config)),
              "server initialization error: No JWT encoding key: set session_jwt_params or tls_params");
    EXPECT_EQ(message_of(server::jwt_decoding_key(config)),
              "server initialization error: No JWT decoding key: set session_jwt_params or tls_params");

    // With TLS parameters alone, the session tokens are signed with the TLS private key and
    // checked with the public key of a certificate.
    config.tls_params = params::TlsParams{private_pem, certificate, certificate, {}, {}};
    EXPECT_EQ(message_of(server::jwt_encoding_key(config)), "<ok>");
    EXPECT_EQ(message_of(server::jwt_decoding_key(config)), "<ok>");

    // A configured table is used even when its file is missing.
    config.session_jwt_params = params::SessionJwtParams{(dir.path() / "missing.pem").string(), public_pem, {}};
    EXPECT_EQ(message_of(server::jwt_encoding_key(config)),
              "server initialization error: Failed to read JWT encoding key PEM file at " +
                  (dir.path() / "missing.pem").string() + ": No such file or directory");
    // The two keys are read independently: the missing private file stops signing, while the
    // public file of the same table still loads.
    EXPECT_EQ(message_of(server::jwt_decoding_key(config)), "<ok>");
}

TEST_F(KeySources, RefusesKeysThatAreNotPkcs8Ec) {
    // Each file breaks one requirement: an EC key that is not PKCS#8, a PKCS#8 key that is not EC,
    // and a file with no private key.
    for (const std::string& path : {sec1_pem, rsa_pem, public_pem}) {
        params::ServerParams config;
        config.tls_params = params::TlsParams{path, certificate, certificate, {}, {}};
        EXPECT_TRUE(message_of(server::jwt_encoding_key(config))
                        .starts_with("server initialization error: Failed to create encoding key from PEM at " + path + ": "))
            << path;
    }
}

TEST_F(KeySources, CertificateKeysAreOptional) {
    params::ServerParams config;
    auto absent = server::certificate_encoding_key(config);
    // Two levels are tested: the call succeeds, and the value it holds is empty. An unset table is
    // therefore no error, unlike for the session keys.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // The private file exists and the public one does not, so the encoding key loads and the fault
    // appears only when the decoding key is asked for.
    config.certificate_jwt_params = params::CertificateJwtParams{private_pem, (dir.path() / "none.pem").string(), {}};
    auto present = server::certificate_encoding_key(config);
    ASSERT_TRUE(present);
    EXPECT_TRUE(*present);
    EXPECT_TRUE(message_of(server::certificate_decoding_key(config))
                    .starts_with("server initialization error: Failed to read certificate decoding key PEM file at "));
}

}  // namespace
