/*
 * Turns public key PEMs into published JWK sets at three levels and checks the result: one PEM
 * text, a current key file with a list of previous files, and optional configuration parameters.
 * The fixture key has a fixed expected document, compared as exact text, so member order and
 * spacing count. Other keys are generated on each run, so their expectations are assembled from
 * the result or from a second build. The error kind shows the level that refused: Config comes
 * from parsing a PEM, Init from the steps that read files and wrap that parser.
 */
#include "session/published_key_sets.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/test_keys.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::session {
namespace {

using ::testing::StartsWith;
using sentrel_client::error::AuthError;

// The key set of tests/fixtures/keys/es256_public.pem, worked out independently of this code.
constexpr std::string_view fixture_jwks =
    R"({"keys":[{"alg":"ES256","crv":"P-256","kid":"e9f1b5842ddcb52335efbf7460cbb5b9803b034bf299dd7a38c7c884731f6c48",)"
    R"("kty":"EC","use":"sig","x":"G0oEMQogq2Mk7W72qFbeysD7Lw5DD7EvzNWSCdLtOqw",)"
    R"("y":"24qQF25KpyoholEYtgmuN_i_7x6c8hGEJ_FWyPDV8YI"}]})";

// message() puts the kind's own prefix before the text. Building the expectation through AuthError
// keeps that prefix out of the case table.
std::string config_message(const std::string& text) { return AuthError::Config(text).message(); }

TEST(Jwks, PublicKeyAndCertificateOfOneKeyGiveTheSameDocument) {
    const auto from_key = build_jwks_from_pem(test::read_fixture("keys/es256_public.pem"));
    ASSERT_TRUE(from_key.has_value()) << from_key.error().message();
    EXPECT_EQ(from_key->json, fixture_jwks);

    const auto from_certificate = build_jwks_from_pem(test::read_fixture("keys/es256_certificate.pem"));
    ASSERT_TRUE(from_certificate.has_value()) << from_certificate.error().message();
    EXPECT_EQ(from_certificate->json, fixture_jwks);

    // The first certificate of a chain decides the document. The second, of an unrelated key,
    // neither replaces it nor adds an entry.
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
    // An uncompressed P-256 point is one form byte plus two 32-byte coordinates, 65 in all; the
    // compressed form keeps one coordinate, so 33. The RSA key is refused by the same length rule,
    // since its encoded key is 270 bytes. In "key then certificate" the certificate block later in
    // the text selects the X.509 parser, which then fails although the leading public key is well
    // formed.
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
        // Calling error() on a result that holds a value is undefined, so this must be an ASSERT
        // that ends the test before the next lines.
        ASSERT_FALSE(jwks.has_value()) << c.name;
        EXPECT_EQ(jwks.error().kind(), AuthError::Kind::Config) << c.name;
        EXPECT_THAT(jwks.error().message(), StartsWith(config_message(c.message))) << c.name;
    }
}

// Building the key set succeeds on the public key file alone, so the private key path can be any
// text here.
sentrel::config::CertificateJwtParams certificate_params(std::string public_key) {
    return {.cert_ec_private_key = "unused.pem", .cert_ec_public_key = std::move(public_key), .previous_public_keys = {}};
}

// The result nests an optional in an expected: no parameters is a success holding nothing, while a
// file that can't be read or parsed is an error.
TEST(CertificateJwks, AbsentReadFailureAndInnerError) {
    const auto absent = build_certificate_jwks(std::nullopt);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    const std::string fixture = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/es256_public.pem";
    const auto built = build_certificate_jwks(certificate_params(fixture));
    // The order matters: the inner optional may be looked at once the outer result is known to
    // hold a value.
    ASSERT_TRUE(built.has_value() && built->has_value());
    EXPECT_EQ((*built)->jwks().json, fixture_jwks);

    const auto missing = build_certificate_jwks(certificate_params("/nonexistent/cert.pem"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), AuthError::Init("Failed to read certificate public key PEM for JWKS "
                                               "(/nonexistent/cert.pem): No such file or directory"));

    // The process id keeps test processes running at the same time from writing each other's file.
    const auto path = std::filesystem::temp_directory_path() / ("sentrel_jwks_" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the PEM is fully on disk
    // before the build reads it.
    std::ofstream(path) << test::pkcs8_pem(test::generate_ec_key().get());
    const auto inner = build_certificate_jwks(certificate_params(path.string()));
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // file behind.
    std::filesystem::remove(path);
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().kind(), AuthError::Kind::Init);
    // The parser's Config error is wrapped as Init with its whole message(), which is why
    // "Configuration error: " stands in the middle of the text.
    EXPECT_THAT(inner.error().text(),
                StartsWith("Failed to build certificate JWKS: Configuration error: Failed to parse public key PEM: "));
}

// The key object of the fixture key, as it stands inside fixture_jwks.
std::string fixture_key_object() {
    const std::string jwks(fixture_jwks);
    // Cuts off the 9 characters of {"keys":[ at the front and the 2 of ]} at the end, hence size
    // minus 11 for the length.
    return jwks.substr(9, jwks.size() - 11);
}

// The two fixture paths hold one and the same key, as a bare public key and as a certificate.
// Listing both therefore tests that repeats are found by key and not by path or file form.
class PreviousKeys : public ::testing::Test {
protected:
    std::expected<PublishedKeys, AuthError> read(const std::string& current, std::vector<std::string> previous) {
        // The two templates word failures of the current key: the first takes path and cause, the
        // second the cause alone. Failures of previous keys have their own texts, which name the
        // file.
        return read_published_keys(current, previous, {"read {} failed: {}", "build failed: {}"});
    }
    std::string fixture = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/es256_public.pem";
    std::string certificate = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/es256_certificate.pem";
    sentrel::testing::TempDir dir;
};

TEST_F(PreviousKeys, PublishedAfterTheCurrentKeyInTheirOrder) {
    const auto second = test::generate_ec_key();
    const auto third = test::generate_ec_key();
    const std::string current = dir.write("current.pem", test::public_pem(second.get())).string();
    const std::string other = dir.write("other.pem", test::public_pem(third.get())).string();
    const auto keys = read(current, {fixture, other});
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    ASSERT_EQ(keys->previous.size(), 2u);
    EXPECT_EQ(keys->previous[0].path, fixture);
    EXPECT_EQ(keys->previous[0].published.kid, "e9f1b5842ddcb52335efbf7460cbb5b9803b034bf299dd7a38c7c884731f6c48");
    const std::string jwks = keys->jwks().json;
    // Joining the single key objects by hand fixes the order, current first and then the previous
    // keys as listed, and shows that nothing but a comma separates them.
    EXPECT_EQ(jwks, R"({"keys":[)" + keys->current.json + "," + fixture_key_object() + "," +
                        keys->previous[1].published.json + "]}");
    EXPECT_EQ(nlohmann::json::parse(jwks)["keys"].size(), 3u);
    // Without previous keys the document equals the one built directly from the current PEM, so
    // rotation support leaves the plain case unchanged.
    EXPECT_EQ(read(current, {})->jwks(), *build_jwks_from_pem(test::public_pem(second.get())));
}

TEST_F(PreviousKeys, RefusalsNameTheFile) {
    const std::string private_key = dir.write("private.pem", test::pkcs8_pem(test::generate_ec_key().get())).string();
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{missing}, "Failed to read previous public key PEM (" + missing + "): No such file or directory"},
        {{private_key}, "Failed to build JWKS from previous public key (" + private_key +
                            "): Configuration error: Failed to parse public key PEM: "},
        {{fixture}, "Previous public key (" + fixture + ") is the current public key"},
        {{certificate}, "Previous public key (" + certificate + ") is the current public key"},
    };
    // The fixture is the current key for each case, so the last two repeat it, once by the same
    // path and once through the certificate.
    for (const auto& [previous, message] : cases) {
        const auto keys = read(fixture, previous);
        ASSERT_FALSE(keys.has_value()) << message;
        EXPECT_EQ(keys.error().kind(), AuthError::Kind::Init);
        EXPECT_THAT(keys.error().text(), StartsWith(message));
    }
    // A fresh current key rules out the "is the current public key" refusal. The fixture is then
    // accepted first, and the certificate, met second, is the one reported.
    const std::string current = dir.write("current.pem", test::public_pem(test::generate_ec_key().get())).string();
    const auto twice = read(current, {fixture, certificate});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), AuthError::Init("Previous public key (" + certificate + ") is listed twice"));
    const auto unreadable_current = read(missing, {fixture});
    ASSERT_FALSE(unreadable_current.has_value());
    EXPECT_EQ(unreadable_current.error(), AuthError::Init("read " + missing + " failed: No such file or directory"));
}

TEST(CertificateJwks, PublishesThePreviousKeys) {
    const std::string fixture = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/es256_public.pem";
    sentrel::testing::TempDir dir;
    const std::string current = dir.write("current.pem", test::public_pem(test::generate_ec_key().get())).string();
    auto params = certificate_params(current);
    params.previous_public_keys = {fixture};
    const auto built = build_certificate_jwks(params);
    ASSERT_TRUE(built.has_value() && built->has_value());
    // The current key is generated, so its object can't be predicted. The leading comma in the
    // expected ending shows that another key stands before the fixture's.
    EXPECT_TRUE((*built)->jwks().json.ends_with("," + fixture_key_object() + "]}"));
}

}  // namespace
}  // namespace sentrel::session
