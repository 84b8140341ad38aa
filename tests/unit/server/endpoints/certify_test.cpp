// Certificate tokens: the checks of the verification key and the requested claims, the session
// claims the token needs, the realm re-read at each request, and the signed claims themselves.

#include "server/endpoints/certify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"
#include "crypto/jws.hpp"
#include "fixtures/test_keys.hpp"
#include "http/endpoint.hpp"
#include "sentrel_client/models/client_claims.hpp"
#include "session/token_config.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"
#include "support/token_configs.hpp"

namespace sentrel::server::endpoints {
namespace {

using nlohmann::json;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::ClientClaims;
using sentrel_client::models::Realm;
using testing::run_coroutine;
using testing::SqliteStoreFile;

// Posts certificate requests to CertifyEndpoint and checks either the refusal or the claims inside
// the signed token. One SQLite store file and one signing configuration are made before the first
// test and shared by the suite, while each request opens the store again. The session claims
// travel as a request extension, as if an earlier step had authenticated the caller. For
// successful answers, signed_claims verifies the token with the public key of the same
// configuration before a test reads its content.
constexpr const char* pem_key = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----";

// Makes a new EC key pair for each run and puts both halves into one configuration, so tokens
// signed with it can be verified from it.
std::shared_ptr<const session::JwtTokenConfig> make_signing_config() {
    const auto key = test::generate_ec_key();
    return std::make_shared<const session::JwtTokenConfig>(
        testing::token_config(test::pkcs8_pem(key.get()), test::public_pem(key.get())));
}

// Only the id and the certificate age vary. The session age of 3600 s differs from the 600 s given
// to r1, so an end of life taken from the wrong field would show.
Realm realm(std::string id, std::int64_t certificate_age) {
    Realm made;
    made.id = std::move(id);
    made.session_max_age_seconds = 3600;
    made.session_max_stale_age_seconds = 600;
    made.certificate_max_age_seconds = certificate_age;
    return made;
}

ClientClaims session_claims(std::optional<std::string> realm_id = "r1") {
    ClientClaims claims;
    claims.registered.sub = "alice";
    claims.private_claims.auth_scheme = AuthScheme::UsernamePassword;
    claims.private_claims.realm_id = std::move(realm_id);
    // A string, a number and an array, so copying is tried on different JSON types.
    claims.extra = {{"dept", "ops"}, {"level", 3}, {"tags", json::array({"a", "b"})}};
    return claims;
}

struct Reply {
    unsigned status = 0;
    std::string body;
};

class CertifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Kept behind static pointers because each test gets its own fixture object; the two are
        // deleted once the suite is done.
        store = new SqliteStoreFile();
        signing = new std::shared_ptr<const session::JwtTokenConfig>(make_signing_config());
        run_coroutine([]() -> boost::asio::awaitable<void> {
            auto database = co_await store->open();
            // Certificates of r1 last 600 s, and the second realm serves the test of an age below
            // zero. No realm named "gone" is made, which another test relies on.
            for (const Realm& made : {realm("r1", 600), realm("negative", -5)}) {
                // Fails here, as a missing realm would otherwise appear only as puzzling 401
                // answers later.
                if (!(co_await (*database)->create_realm(made))) throw std::runtime_error("realm not created");
            }
        }());
    }
    static void TearDownTestSuite() {
        delete signing;
        delete store;
    }

    // Runs certify with the body, the session claims (none when empty) and, unless told
    // otherwise, the certificate signing keys.
    static Reply certify_with(const json& body, std::optional<ClientClaims> claims = session_claims(),
                               bool signing_configured = true) {
        // Capturing by reference holds because run_coroutine returns only when the coroutine has
        // produced its Reply.
        return run_coroutine([&]() -> boost::asio::awaitable<Reply> {
            auto database = co_await store->open(false);
            // A null pointer stands for a server without certificate signing.
            const CertifyEndpoint endpoint{**database, signing_configured ? signing->get() : nullptr};
            http::Request request;
            request.method = "POST";
            request.path = "/certify";
            request.headers.set("Content-Type", "application/json");
            request.body = body.dump();
            if (claims) request.extensions.insert(*claims);
            // Goes through http::endpoint instead of calling certify directly, so reading the JSON
            // body and turning errors into responses are tested too.
            const http::Response response = co_await http::endpoint(endpoint, &CertifyEndpoint::certify)(request);
            co_return Reply{response.status, response.body};
        }());
    }

    // The verified claims of a successful answer, as the JSON text that was signed.
    static std::string signed_claims(const Reply& answer) {
        // This check does not stop the helper, but the body of a refusal is a plain JSON string,
        // so asking it for "certificate" then throws and ends the test.
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const std::string token = json::parse(answer.body).at("certificate");
        // The leeway of 60 s lets a certificate whose exp equals its iat still verify, which the
        // negative realm age needs.
        auto payload = crypto::verify_compact(token, (*signing)->verification_keys.front().key(),
                                             crypto::JwsValidation{.leeway_seconds = 60});
        // The message is evaluated only on failure, which matters because error() may not be
        // called on a result that holds a value.
        EXPECT_TRUE(payload.has_value()) << payload.error();
        // The empty text makes json::parse in the callers throw, so no test goes on with
        // unverified claims.
        return payload ? payload->json : std::string();
    }

    static inline SqliteStoreFile* store = nullptr;
    static inline std::shared_ptr<const session::JwtTokenConfig>* signing = nullptr;
};

TEST_F(CertifyTest, SignsTheTrimmedKeyWithTheSessionIdentityAndTheRealmsCertificateAge) {
    // The padding mixes ASCII blanks with a no-break space and an ideographic space, so trimming
    // has to know Unicode white space. The line breaks inside the key must stay.
    const Reply answer = certify_with({{"verification_key", "\u00a0 \n" + std::string(pem_key) + "\n\u3000\t"}});
    const std::string text = signed_claims(answer);
    const json claims = json::parse(text);
    EXPECT_EQ(claims.at("verification_key"), pem_key);
    EXPECT_EQ(claims.at("exp").get<std::int64_t>() - claims.at("iat").get<std::int64_t>(), 600);
    const std::string expected_prefix = R"({"realm_id":"r1","sub":"alice","auth_scheme":"up","verification_key":)";
    // Compared as text because parsing loses the order in which the claims were signed.
    EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix);
    // The six are realm_id, sub, auth_scheme, verification_key, iat and exp.
    EXPECT_EQ(claims.size(), 6u) << "no extra claim was requested";

    const std::string token = json::parse(answer.body).at("certificate");
    // The part before the first dot is the header, in URL-safe Base64 without padding.
    const auto header = crypto::decode_base64<std::string>(token.substr(0, token.find('.')), crypto::Base64Variant::UrlNoPad);
    EXPECT_EQ(header, R"({"typ":"JWT","alg":"ES256","kid":")" + (*signing)->key_id() + R"("})");
}

TEST_F(CertifyTest, RefusesKeyTextsThatAreNoPemFrame) {
    // Its frame is complete, so only the size can be at fault: 8192 letters fill the limit and the
    // frame goes beyond it.
    const std::string too_long = "-----BEGIN K-----\n" + std::string(8192, 'A') + "\n-----END K-----";
    struct Case {
        std::string key;
        std::string message;
    };
    // The texts fail in turn for being blank after trimming, being too long, lacking the end
    // marker, lacking the space after BEGIN, and having a word before the frame.
    const std::vector<Case> cases{
        {" \n\t\r\n ", "verification_key must not be empty"},
        {"\u2003", "verification_key must not be empty"},
        {too_long, "verification_key must not exceed 8192 bytes"},
        {"-----BEGIN K-----\nAAAA\n", "verification_key must be a PEM-encoded key or certificate"},
        {"-----BEGINK-----\n-----END K-----", "verification_key must be a PEM-encoded key or certificate"},
        {"key -----BEGIN K----- -----END K-----", "verification_key must be a PEM-encoded key or certificate"},
    };
    for (const Case& c : cases) {
        // Refused before the signing keys are looked at.
        const Reply answer = certify_with({{"verification_key", c.key}}, session_claims(), false);
        EXPECT_EQ(answer.status, 400u) << c.key;
        EXPECT_EQ(answer.body, json("Bad Request: " + c.message).dump()) << c.key;
    }
}

TEST_F(CertifyTest, KeyLengthLimitIsInclusiveAndOnlyTheFrameIsChecked) {
    const std::string frame = "-----BEGIN -----END ";
    // The frame takes 20 bytes, so 8172 question marks bring the text to exactly 8192. They are
    // not Base64, so acceptance shows that the key content is not decoded.
    const std::string exactly_limit = frame + std::string(8192 - frame.size(), '?');
    EXPECT_EQ(json::parse(signed_claims(certify_with({{"verification_key", exactly_limit}}))).at("verification_key"),
              exactly_limit);
}

TEST_F(CertifyTest, CopiesOnlyRequestedClaimsTheSessionHas) {
    const json claims = json::parse(signed_claims(
        certify_with({{"verification_key", pem_key}, {"claims", {"tags", "missing", "level", "tags"}}})));
    EXPECT_EQ(claims.at("tags"), json::array({"a", "b"}));
    EXPECT_EQ(claims.at("level"), 3);
    EXPECT_FALSE(claims.contains("missing"));
    EXPECT_FALSE(claims.contains("dept"));
    EXPECT_EQ(claims.at("sub"), "alice");
}

TEST_F(CertifyTest, ReservedClaimNamesAreRefused) {
    for (const char* reserved : {"sub", "as_rid", "verification_key", "exp"}) {
        // dept alone would be accepted. One reserved name refuses the whole request, where an
        // absent name would merely be skipped.
        const Reply answer = certify_with({{"verification_key", pem_key}, {"claims", {"dept", reserved}}});
        EXPECT_EQ(answer.status, 400u) << reserved;
        EXPECT_EQ(answer.body, json("Bad Request: '" + std::string(reserved) +
                                    "' is a reserved claim name and cannot be used as an extra claim")
                                   .dump());
    }
}

TEST_F(CertifyTest, ExcludeSubNeedsAPresentClaim) {
    const std::string message =
        "Bad Request: exclude_sub requires at least one requested claim in 'claims' to actually be present in the "
        "session — a certificate cannot be both anonymous and empty";
    // Asking for nothing and asking only for absent claims count the same, since what matters is
    // what ends up in the certificate.
    for (const json& claims : {json::array(), json::array({"missing"})}) {
        const Reply answer = certify_with({{"verification_key", pem_key}, {"claims", claims}, {"exclude_sub", true}});
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, json(message).dump());
    }
    const json anonymous = json::parse(signed_claims(
        certify_with({{"verification_key", pem_key}, {"claims", {"missing", "dept"}}, {"exclude_sub", true}})));
    EXPECT_FALSE(anonymous.contains("sub"));
    EXPECT_EQ(anonymous.at("dept"), "ops");
    EXPECT_EQ(anonymous.at("realm_id"), "r1");
}

TEST_F(CertifyTest, SessionClaimsAndRealmMustBeThere) {
    // Each variant lacks just one thing and the key is valid, so every message can be traced to a
    // single cause.
    ClientClaims no_subject = session_claims();
    no_subject.registered.sub.reset();
    ClientClaims no_scheme = session_claims();
    no_scheme.private_claims.auth_scheme.reset();
    struct Case {
        std::optional<ClientClaims> claims;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::nullopt, "no user claims found in request"},
        {no_subject, "no subject in session claims"},
        {no_scheme, "no auth scheme in session claims"},
        {session_claims(std::nullopt), "no realm ID in session claims"},
        {session_claims("gone"), "realm 'gone' no longer exists"},
    };
    for (const Case& c : cases) {
        const Reply answer = certify_with({{"verification_key", pem_key}}, c.claims);
        EXPECT_EQ(answer.status, 401u) << c.message;
        EXPECT_EQ(answer.body, json("Session error: " + c.message).dump());
    }
}

TEST_F(CertifyTest, WithoutSigningKeysEveryWellFormedRequestIsAConfigurationError) {
    // Key and session are in order, so the request gets as far as the signing keys. The answer is
    // 500 and not 400, because the caller cannot mend it.
    const Reply answer = certify_with({{"verification_key", pem_key}}, session_claims(), false);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, json("Configuration error: certificate signing is not configured on this server").dump());
}

TEST_F(CertifyTest, ANegativeRealmAgeEndsTheCertificateAtOnce) {
    const json claims =
        json::parse(signed_claims(certify_with({{"verification_key", pem_key}}, session_claims("negative"))));
    // An age of -5 counts as 0: exp equals iat instead of lying 5 s before it.
    EXPECT_EQ(claims.at("exp"), claims.at("iat"));
}

TEST_F(CertifyTest, BodyWithoutKeyIsRefusedByTheReader) {
    const Reply answer = certify_with({{"claims", json::array()}});
    EXPECT_EQ(answer.status, 400u);
    // Only the field name is looked for, so the test does not depend on the exact wording of the
    // reader's message.
    EXPECT_NE(answer.body.find("verification_key"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace sentrel::server::endpoints
