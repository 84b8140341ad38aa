// Where the token keys and the seeded password come from, and how their failures read.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/server_params.hpp"
#include "fixtures/test_keys.hpp"
#include "support/test_dirs.hpp"

namespace params = sentrel::config;
namespace keys = sentrel::test;

namespace {

// Writes one EC key in four forms, and an unrelated RSA key, into a temporary directory, so that
// each test can point a parameter table at the form it needs.
class KeySources : public ::testing::Test {
protected:
    void SetUp() override {
        auto key = keys::generate_ec_key();
        private_pem = dir.write("private.pem", keys::pkcs8_pem(key.get())).string();
        public_pem = dir.write("public.pem", keys::public_pem(key.get())).string();
        certificate = dir.write("cert.pem", keys::certificate_pem(key.get())).string();
        auto rsa = keys::generate_rsa_key();
        sec1_pem = dir.write("sec1.pem", keys::traditional_pem(key.get())).string();
        rsa_pem = dir.write("rsa.pem", keys::pkcs8_pem(rsa.get())).string();
    }

    static std::string init_error(const std::optional<sentrel_client::error::AuthError>& error) {
        return error ? error->message() : "<ok>";
    }
    // A success becomes "<ok>", so one string comparison covers both outcomes and an unexpected
    // failure prints its own text.
    template <typename R>
    static std::string message_of(const R& result) {
        return result ? "<ok>" : result.error().message();
    }

    sentrel::testing::TempDir dir;
    // Paths of the files written in SetUp, not the PEM text itself.
    std::string private_pem, public_pem, certificate, sec1_pem, rsa_pem;
};

TEST_F(KeySources, SessionKeysPreferTheirOwnTableOverTls) {
    params::ServerParams config;
    EXPECT_EQ(message_of(config.get_jwt_encoding_key()),
              "server initialization error: No JWT encoding key: set session_jwt_params or tls_params");
    EXPECT_EQ(message_of(config.get_jwt_decoding_key()),
              "server initialization error: No JWT decoding key: set session_jwt_params or tls_params");

    config.tls_params = params::TlsParams{private_pem, certificate, certificate, {}, {}};
    EXPECT_EQ(message_of(config.get_jwt_encoding_key()), "<ok>");
    EXPECT_EQ(message_of(config.get_jwt_decoding_key()), "<ok>");

    // A configured table is used even when its file is missing.
    config.session_jwt_params = params::SessionJwtParams{(dir.path() / "missing.pem").string(), public_pem};
    // tls_params is still set and gave a key above, so a silent fallback to it would show as
    // "<ok>" here.
    EXPECT_EQ(message_of(config.get_jwt_encoding_key()),
              "server initialization error: Failed to read JWT encoding key PEM file at " +
                  (dir.path() / "missing.pem").string() + ": No such file or directory");
    // The two keys are resolved separately: the public file still loads while the private one is
    // missing.
    EXPECT_EQ(message_of(config.get_jwt_decoding_key()), "<ok>");
}

TEST_F(KeySources, RefusesKeysThatAreNotPkcs8Ec) {
    // Each file breaks a different condition: sec1_pem is the right key in the traditional
    // encoding, rsa_pem is PKCS#8 of the wrong algorithm, and public_pem has no private part.
    for (const std::string& path : {sec1_pem, rsa_pem, public_pem}) {
        params::ServerParams config;
        config.tls_params = params::TlsParams{path, certificate, certificate, {}, {}};
        EXPECT_TRUE(message_of(config.get_jwt_encoding_key())
                        .starts_with("server initialization error: Failed to create encoding key from PEM at " + path + ": "))
            << path;
    }
}

TEST_F(KeySources, CertificateKeysAreOptional) {
    params::ServerParams config;
    auto absent = config.get_certificate_encoding_key();
    // The outer result says whether the lookup failed, the inner value whether a key is
    // configured; the outer one must hold before it is dereferenced.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // The second path names a file that is never written, so the encoding key has to load without
    // it.
    config.certificate_jwt_params = params::CertificateJwtParams{private_pem, (dir.path() / "none.pem").string()};
    auto present = config.get_certificate_encoding_key();
    ASSERT_TRUE(present);
    EXPECT_TRUE(*present);
    EXPECT_TRUE(message_of(config.get_certificate_decoding_key())
                    .starts_with("server initialization error: Failed to read certificate decoding key PEM file at "));
}

TEST(SeedPassword, EnvironmentVariableTakesPrecedenceAndMustBeSet) {
    params::DevSeedParams seed;
    // Both sources are set, so falling back to this value when the variable is missing would show
    // as a success.
    seed.admin_password = "configured";
    seed.admin_password_env = "SENTREL_TEST_SEED_PASSWORD";
    ::unsetenv("SENTREL_TEST_SEED_PASSWORD");
    auto unset = seed.resolve_admin_password();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "server initialization error: dev_seed: environment variable "
                                       "'SENTREL_TEST_SEED_PASSWORD' (admin_password_env) is not set");
    ::setenv("SENTREL_TEST_SEED_PASSWORD", "", 1);
    // An empty variable still counts as set: the result is "", not "configured".
    EXPECT_EQ(seed.resolve_admin_password().value(), "");

    // The variable itself stays in the environment; without its name in the parameters it no
    // longer matters.
    seed.admin_password_env.reset();
    EXPECT_EQ(seed.resolve_admin_password().value(), "configured");
    seed.admin_password.reset();
    EXPECT_EQ(seed.resolve_admin_password().error().message(),
              "server initialization error: dev_seed: neither `admin_password` nor `admin_password_env` is set");
}

}  // namespace
