#include "crypto/jws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "fixtures/test_keys.hpp"

namespace sentrel::crypto {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t now = 1'700'000'000;

class JwsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto key = test::generate_ec_key();
        const auto other = test::generate_ec_key();
        signer_ = new EncodingKey(*EncodingKey::from_ec_pem(test::pkcs8_pem(key.get())));
        verifier_ = new DecodingKey(*DecodingKey::from_ec_pem(test::public_pem(key.get())));
        other_verifier_ = new DecodingKey(*DecodingKey::from_ec_pem(test::public_pem(other.get())));
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete verifier_;
        delete other_verifier_;
    }

    static std::string sign(std::string_view payload) {
        auto token = sign_compact(payload, JwsAlgorithm::ES256, *signer_);
        EXPECT_TRUE(token.has_value());
        return token.value_or("");
    }
    static std::expected<VerifiedPayload, std::string> verify(std::string_view token, std::int64_t at = now) {
        return verify_compact(token, *verifier_, JwsValidation{}, at);
    }
    // `token` with its header replaced by the Base64url of `header_json`, signature kept.
    static std::string with_header(const std::string& token, std::string_view header_json) {
        return base64url_encode(as_bytes(header_json)) + token.substr(token.find('.'));
    }

    static inline EncodingKey* signer_ = nullptr;
    static inline DecodingKey* verifier_ = nullptr;
    static inline DecodingKey* other_verifier_ = nullptr;
};

TEST_F(JwsTest, RoundTripKeepsHeaderAndPayloadBytes) {
    const std::string payload = R"({"sub":"alice","exp":1700000100,"iat":1700000000,"as_as":"up","as_rid":"r"})";
    const auto token = sign(payload);

    const auto first_dot = token.find('.');
    const auto last_dot = token.rfind('.');
    EXPECT_EQ(token.substr(0, first_dot), base64url_encode(as_bytes(R"({"typ":"JWT","alg":"ES256"})")));
    EXPECT_EQ(token.substr(first_dot + 1, last_dot - first_dot - 1), base64url_encode(as_bytes(payload)));
    EXPECT_EQ(token.size() - last_dot - 1, 86u);  // 64-byte r || s

    const auto verified = verify(token);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->json, payload);
    EXPECT_EQ(verified->claims["sub"], "alice");
}

// Signed by an independent ES256 implementation with tests/fixtures/keys/es256_private.pem.
TEST(Jws, VerifiesTokenOfAnotherImplementation) {
    constexpr std::string_view token =
        "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhbGljZSIsImV4cCI6MTcwMDAwMDEwMH0."
        "TAGCuZyhxY1AnzU-tv6SVqDUUFAZ1Mf5cmzpOW4zBIcHfnCuStJgUzwEJzNcCJcQ2YiqhJV0Fu4tA55QxqkkLg";
    const auto key = DecodingKey::from_ec_pem(test::read_fixture("keys/es256_public.pem"));
    ASSERT_TRUE(key.has_value());
    const auto verified = verify_compact(token, *key, JwsValidation{}, now);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->json, R"({"sub":"alice","exp":1700000100})");
}

// r and s vary in length (leading zeros, high bits): every conversion to and from DER must hold.
TEST_F(JwsTest, ManySignaturesVerify) {
    for (int i = 0; i < 500; ++i) {
        const auto verified = verify(sign(R"({"exp":1700000100,"n":)" + std::to_string(i) + "}"));
        ASSERT_TRUE(verified.has_value()) << i << ": " << verified.error();
    }
}

TEST_F(JwsTest, EqualClaimsGiveDifferentTokens) {
    const std::string payload = R"({"exp":1700000100})";
    EXPECT_NE(sign(payload), sign(payload));
}

TEST_F(JwsTest, ExpiryLeewayIsOneSecond) {
    const auto token = sign(R"({"exp":1700000000})");
    EXPECT_TRUE(verify(token, now).has_value());
    EXPECT_TRUE(verify(token, now + 1).has_value());
    const auto late = verify(token, now + 2);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "token has expired");
}

TEST_F(JwsTest, NotBeforeIsNotChecked) {
    EXPECT_TRUE(verify(sign(R"({"exp":1700000100,"nbf":1800000000})")).has_value());
}

TEST_F(JwsTest, Refusals) {
    const auto good = sign(R"({"exp":1700000100})");
    std::string tampered = good;
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    std::string other_payload = good;
    other_payload.replace(good.find('.') + 1, good.rfind('.') - good.find('.') - 1,
                          base64url_encode(as_bytes(R"({"exp":1900000000})")));
    // Verified first, so every refusal below is of a near copy of a token the key remembers.
    ASSERT_TRUE(verify(good).has_value());

    struct Case {
        std::string name;
        std::string token;
        std::string cause;
    };
    const Case cases[] = {
        {"tampered signature", tampered, "signature does not verify"},
        {"tampered payload", other_payload, "signature does not verify"},
        {"HS256 header", with_header(good, R"({"typ":"JWT","alg":"HS256"})"), R"("HS256" is not accepted)"},
        {"RS256 header", with_header(good, R"({"alg":"RS256"})"), R"("RS256" is not accepted)"},
        {"none header", with_header(good, R"({"typ":"JWT","alg":"none"})"), R"("none" is not accepted)"},
        {"header without alg", with_header(good, R"({"typ":"JWT"})"), "no `alg`"},
        {"header not JSON", with_header(good, "typ"), "not a JSON object"},
        {"missing exp", sign(R"({"sub":"alice"})"), "missing required claim `exp`"},
        {"exp as text", sign(R"({"exp":"1700000100"})"), "`exp` is not a whole number"},
        {"payload not an object", sign("[1700000100]"), "not a JSON object"},
        {"two segments", good.substr(0, good.rfind('.')), "three dot-separated segments"},
        {"four segments", good + ".x", "three dot-separated segments"},
        {"short signature", good.substr(0, good.size() - 1), "wrong length"},
    };
    for (const auto& c : cases) {
        const auto verified = verify(c.token);
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_THAT(verified.error(), HasSubstr(c.cause)) << c.name;
    }

    const auto other_key = verify_compact(good, *other_verifier_, JwsValidation{}, now);
    ASSERT_FALSE(other_key.has_value());
    EXPECT_EQ(other_key.error(), "signature does not verify");
}

TEST_F(JwsTest, RewrittenHeaderStillNeedsTheSignature) {
    const auto token = with_header(sign(R"({"exp":1700000100})"), R"({"alg":"ES256","typ":"JWT"})");
    EXPECT_THAT(verify(token).error(), HasSubstr("signature does not verify"));
}

}  // namespace
}  // namespace sentrel::crypto
