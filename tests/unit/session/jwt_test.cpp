#include "session/jwt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "fixtures/test_keys.hpp"

namespace sentrel::session {
namespace {

using crypto::as_bytes;
using crypto::base64url_encode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

JwtTokenConfig make_config() {
    const auto key = test::generate_ec_key();
    return JwtTokenConfig{.encoding_key = *crypto::EncodingKey::from_ec_pem(test::pkcs8_pem(key.get())),
                          .decoding_key = *crypto::DecodingKey::from_ec_pem(test::public_pem(key.get()))};
}

std::string payload_of(const std::string& token) {
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    return *crypto::decode_base64<std::string>(token.substr(first + 1, last - first - 1),
                                               crypto::Base64Variant::UrlNoPad);
}

class SessionTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        config_ = new JwtTokenConfig(make_config());
        other_ = new JwtTokenConfig(make_config());
    }
    static void TearDownTestSuite() {
        delete config_;
        delete other_;
    }

    static std::string issue(std::vector<std::string> roles = {}, ExtraClaims extra = {},
                             std::uint64_t lifetime = 3600, const JwtTokenConfig* config = config_) {
        auto token = issue_token("alice", AuthScheme::UsernamePassword, "r1", std::move(roles), std::move(extra),
                                 *config, lifetime);
        EXPECT_TRUE(token.has_value());
        return token.value_or("");
    }
    // A token over `payload` signed with the session key, as another issuer might make it.
    static std::string signed_payload(std::string_view payload) {
        return *crypto::sign_compact(payload, crypto::JwsAlgorithm::ES256, config_->encoding_key);
    }
    static std::expected<ClientClaims, AuthError> validate(const std::string& token) {
        return validate_token(token, config_->algorithm, config_->decoding_key);
    }

    static inline JwtTokenConfig* config_ = nullptr;
    static inline JwtTokenConfig* other_ = nullptr;
};

TEST_F(SessionTokenTest, ClaimsInTheirOrderAndBack) {
    const auto token = issue({"admin"}, {{"dept", "ops"}, {"level", 3}});
    EXPECT_EQ(token.substr(0, token.find('.')), base64url_encode(as_bytes(R"({"typ":"JWT","alg":"ES256"})")));
    const auto payload = nlohmann::json::parse(payload_of(token));
    const std::int64_t iat = payload["iat"];
    EXPECT_EQ(payload_of(token), fmt::format(R"({{"sub":"alice","exp":{},"iat":{},"roles":["admin"],"as_as":"up",)"
                                             R"("as_rid":"r1","dept":"ops","level":3}})",
                                             iat + 3600, iat));

    const auto claims = validate(token);
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    EXPECT_EQ(claims->registered.sub, "alice");
    EXPECT_EQ(claims->registered.exp, iat + 3600);
    EXPECT_EQ(claims->authorization.roles, std::vector<std::string>{"admin"});
    EXPECT_EQ(claims->private_claims.auth_scheme, AuthScheme::UsernamePassword);
    EXPECT_EQ(claims->private_claims.realm_id, "r1");
    EXPECT_EQ(claims->extra, (ExtraClaims{{"dept", "ops"}, {"level", 3}}));
}

TEST_F(SessionTokenTest, EmptyRolesAreLeftOutAndExtraClaimsCannotReplaceOwnClaims) {
    const auto payload = nlohmann::json::parse(payload_of(issue({}, {{"sub", "root"}, {"as_rid", "_"}})));
    EXPECT_FALSE(payload.contains("roles"));
    EXPECT_EQ(payload["sub"], "alice");
    EXPECT_EQ(payload["as_rid"], "r1");
}

TEST_F(SessionTokenTest, SameClaimsInTheSameSecondGiveDifferentTokens) {
    EXPECT_NE(issue(), issue());
}

TEST_F(SessionTokenTest, ExpiryHasOneSecondOfLeeway) {
    const auto token = issue({}, {}, 0);
    const std::int64_t iat = nlohmann::json::parse(payload_of(token))["iat"];
    EXPECT_EQ(nlohmann::json::parse(payload_of(token))["exp"], iat);
    EXPECT_TRUE(validate_token(token, crypto::JwsAlgorithm::ES256, config_->decoding_key, iat + 1).has_value());
    const auto late = validate_token(token, crypto::JwsAlgorithm::ES256, config_->decoding_key, iat + 2);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), AuthError::Kind::Unexpected);
    EXPECT_THAT(late.error().text(), StartsWith("Failed to validate token: "));
}

TEST_F(SessionTokenTest, LongestLifetimeSaturates) {
    const auto payload = nlohmann::json::parse(payload_of(issue({}, {}, UINT64_MAX)));
    EXPECT_EQ(payload["exp"], INT64_MAX);
}

TEST_F(SessionTokenTest, NotBeforeIsNotChecked) {
    EXPECT_TRUE(validate(signed_payload(R"({"sub":"alice","exp":99999999999,"nbf":99999999999})")).has_value());
}

TEST_F(SessionTokenTest, Refusals) {
    const auto good = issue();
    const auto with_header = [&](std::string_view header) {
        return base64url_encode(as_bytes(header)) + good.substr(good.find('.'));
    };
    const std::pair<std::string, std::string> cases[] = {
        {issue({}, {}, 3600, other_), "signature does not verify"},
        {with_header(R"({"typ":"JWT","alg":"HS256"})"), "HS256"},
        {with_header(R"({"typ":"JWT","alg":"RS256"})"), "RS256"},
        {with_header(R"({"typ":"JWT","alg":"none"})"), "none"},
        {signed_payload(R"({"sub":"alice","iat":1})"), "missing required claim `exp`"},
        {signed_payload(R"({"sub":"alice","exp":1})"), "token has expired"},
        {signed_payload(R"({"sub":5,"exp":99999999999})"), "invalid type"},
        {"not-a-token", "malformed token"},
    };
    for (const auto& [token, cause] : cases) {
        const auto claims = validate(token);
        ASSERT_FALSE(claims.has_value()) << cause;
        EXPECT_EQ(claims.error().kind(), AuthError::Kind::Unexpected);
        EXPECT_THAT(claims.error().message(), StartsWith("unexpected error: Failed to validate token: "));
        EXPECT_THAT(claims.error().text(), HasSubstr(cause));
    }
}

}  // namespace
}  // namespace sentrel::session
