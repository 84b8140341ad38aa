/*
 * Issues and signs ES256 session tokens, then validates them against the verification keys of a
 * configuration. Tokens come from issue_token for the normal path and from sign_compact for
 * payloads or key ids that the issuer would not produce. Two key pairs, made once for the suite,
 * give three configurations: the old key, the new key, and the new key with the old one still
 * accepted. Refusals come in two kinds: Unexpected for malformed, expired or wrongly typed tokens,
 * and Session for well-formed tokens that no held key verifies.
 */
#include "session/jwt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "fixtures/test_keys.hpp"
#include "support/token_configs.hpp"

namespace sentrel::session {
namespace {

using crypto::as_bytes;
using crypto::base64url_encode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct KeyPair {
    std::string private_pem;
    std::string public_pem;
};

KeyPair make_pair() {
    const auto key = test::generate_ec_key();
    return {test::pkcs8_pem(key.get()), test::public_pem(key.get())};
}

// A compact token is header.payload.signature in unpadded base64url. The decoded result is
// dereferenced unchecked, so pass tokens whose first part is known to decode.
std::string header_of(const std::string& token) {
    return *crypto::decode_base64<std::string>(token.substr(0, token.find('.')), crypto::Base64Variant::UrlNoPad);
}

std::string payload_of(const std::string& token) {
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    // The length leaves out both dots: in "aa.bbb.cc" they are at 2 and 6, so 3 characters are
    // taken from position 3.
    return *crypto::decode_base64<std::string>(token.substr(first + 1, last - first - 1),
                                               crypto::Base64Variant::UrlNoPad);
}

class SessionTokenTest : public ::testing::Test {
protected:
    // Runs once before the first test, so the keys are generated once and the tests share the
    // configurations, which they just read.
    static void SetUpTestSuite() {
        const KeyPair old_pair = make_pair();
        const KeyPair new_pair = make_pair();
        config_ = new JwtTokenConfig(testing::token_config(old_pair.private_pem, old_pair.public_pem));
        other_ = new JwtTokenConfig(testing::token_config(new_pair.private_pem, new_pair.public_pem));
        // Built from the same new pair as other_, so both have the same key id, and a token signed
        // by one verifies with the other.
        rotated_ = new JwtTokenConfig(
            testing::token_config(new_pair.private_pem, new_pair.public_pem, {old_pair.public_pem}));
    }
    // Deleting a null pointer does nothing, so this also holds if the setup stopped before filling
    // all three.
    static void TearDownTestSuite() {
        delete config_;
        delete other_;
        delete rotated_;
    }

    // The default for `config` is evaluated at each call, by which time the suite setup has filled
    // config_. A failed issue is recorded without ending the test, and an empty text is returned.
    static std::string issue(std::vector<std::string> roles = {}, ExtraClaims extra = {},
                             std::uint64_t lifetime = 3600, const JwtTokenConfig* config = config_) {
        auto token = issue_token("alice", AuthScheme::UsernamePassword, "r1", std::move(roles), std::move(extra),
                                 *config, lifetime);
        EXPECT_TRUE(token.has_value());
        return token.value_or("");
    }
    // A token over `payload` signed with the session key, as another issuer might make it.
    static std::string signed_payload(std::string_view payload, std::string_view kid = {}) {
        // The payload is signed as it stands, so claims may be missing or of the wrong type. With
        // the default empty `kid` the token names no key.
        return *crypto::sign_compact(payload, crypto::JwsAlgorithm::ES256, config_->encoding_key, kid);
    }
    static std::expected<ClientClaims, AuthError> validate(const std::string& token,
                                                           const JwtTokenConfig* config = config_) {
        // Passes no time, so expiry is judged by the current clock; the leeway test calls
        // validate_token directly to set it.
        return validate_token(token, config->algorithm, config->verification_keys);
    }

    static inline JwtTokenConfig* config_ = nullptr;
    static inline JwtTokenConfig* other_ = nullptr;
    // Signs with other_'s key and still verifies what config_'s key signed.
    static inline JwtTokenConfig* rotated_ = nullptr;
};

TEST_F(SessionTokenTest, ClaimsInTheirOrderAndBack) {
    const auto token = issue({"admin"}, {{"dept", "ops"}, {"level", 3}});
    EXPECT_EQ(header_of(token), R"({"typ":"JWT","alg":"ES256","kid":")" + config_->key_id() + R"("})");
    const auto payload = nlohmann::json::parse(payload_of(token));
    // The issue time comes from the clock, so it is read back and used to work out the expected
    // expiry. The payload is then compared as text, since a parsed object would not show the order
    // of the claims.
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
    // Claims with a field of their own are not repeated among the extra ones.
    EXPECT_EQ(claims->extra, (ExtraClaims{{"dept", "ops"}, {"level", 3}}));
}

TEST_F(SessionTokenTest, EmptyRolesAreLeftOutAndExtraClaimsCannotReplaceOwnClaims) {
    const auto payload = nlohmann::json::parse(payload_of(issue({}, {{"sub", "root"}, {"as_rid", "_"}})));
    EXPECT_FALSE(payload.contains("roles"));
    EXPECT_EQ(payload["sub"], "alice");
    EXPECT_EQ(payload["as_rid"], "r1");
}

TEST_F(SessionTokenTest, SameClaimsInTheSameSecondGiveDifferentTokens) {
    // The payload has no unique id, so within one second header and payload are equal. The
    // difference comes from the ECDSA signature, which uses a fresh random number each time.
    EXPECT_NE(issue(), issue());
}

TEST_F(SessionTokenTest, ExpiryHasOneSecondOfLeeway) {
    // A lifetime of 0 makes exp equal to iat. Passing the time explicitly then tests both sides of
    // the limit without waiting: iat + 1 is still accepted and iat + 2 is refused.
    const auto token = issue({}, {}, 0);
    const std::int64_t iat = nlohmann::json::parse(payload_of(token))["iat"];
    EXPECT_EQ(nlohmann::json::parse(payload_of(token))["exp"], iat);
    EXPECT_TRUE(validate_token(token, crypto::JwsAlgorithm::ES256, config_->verification_keys, iat + 1).has_value());
    const auto late = validate_token(token, crypto::JwsAlgorithm::ES256, config_->verification_keys, iat + 2);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), AuthError::Kind::Unexpected);
    EXPECT_THAT(late.error().text(), StartsWith("Failed to validate token: "));
}

TEST_F(SessionTokenTest, LongestLifetimeSaturates) {
    // Adding UINT64_MAX to iat in 64 bits would wrap to iat - 1, an expiry already past. The sum
    // is capped at INT64_MAX instead.
    const auto payload = nlohmann::json::parse(payload_of(issue({}, {}, UINT64_MAX)));
    EXPECT_EQ(payload["exp"], INT64_MAX);
}

TEST_F(SessionTokenTest, NotBeforeIsNotChecked) {
    // Both times lie far in the future, so the expiry can't refuse the token and `nbf` alone is
    // put to the test.
    EXPECT_TRUE(validate(signed_payload(R"({"sub":"alice","exp":99999999999,"nbf":99999999999})")).has_value());
}

TEST_F(SessionTokenTest, Refusals) {
    const auto good = issue();
    // Swaps the header but keeps the payload and signature of a good token. The signature no
    // longer fits, so getting the header's own cause shows that the header is judged before the
    // signature.
    const auto with_header = [&](std::string_view header) {
        return base64url_encode(as_bytes(header)) + good.substr(good.find('.'));
    };
    // The last case drops one character of the signature: 64 bytes take 86 base64url characters,
    // and 85 can't hold them.
    const std::pair<std::string, std::string> cases[] = {
        {with_header(R"({"typ":"JWT","alg":"HS256"})"), "HS256"},
        {with_header(R"({"typ":"JWT","alg":"RS256"})"), "RS256"},
        {with_header(R"({"typ":"JWT","alg":"none"})"), "none"},
        {signed_payload(R"({"sub":"alice","iat":1})"), "missing required claim `exp`"},
        {signed_payload(R"({"sub":"alice","exp":1})"), "token has expired"},
        {signed_payload(R"({"sub":5,"exp":99999999999})"), "invalid type"},
        {"not-a-token", "malformed token"},
        {with_header(R"({"typ":"JWT","alg":"ES256","kid":7})"), "`kid` is not a text"},
        {good.substr(0, good.size() - 1), "wrong length"},
    };
    for (const auto& [token, cause] : cases) {
        const auto claims = validate(token);
        ASSERT_FALSE(claims.has_value()) << cause;
        EXPECT_EQ(claims.error().kind(), AuthError::Kind::Unexpected);
        // message() starts with the prefix of the kind, while text() below is without it.
        EXPECT_THAT(claims.error().message(), StartsWith("unexpected error: Failed to validate token: "));
        EXPECT_THAT(claims.error().text(), HasSubstr(cause));
    }
}

TEST_F(SessionTokenTest, KeyChosenByKidAndTokensWithoutKidTriedWithEachKey) {
    const std::string claims = R"({"sub":"alice","exp":99999999999})";
    // To rotated_, config_'s key is the previous one and other_'s the current one. Each key
    // appears once named by `kid` and once without it, where the held keys are tried in turn.
    const std::pair<std::string, std::string> accepted[] = {
        {issue({}, {}, 3600, config_), "signed by the previous key, naming it"},
        {issue({}, {}, 3600, rotated_), "signed by the current key"},
        {signed_payload(claims), "signed by the previous key before tokens named their key"},
        {*crypto::sign_compact(claims, crypto::JwsAlgorithm::ES256, other_->encoding_key), "current key, no kid"},
    };
    for (const auto& [token, name] : accepted) {
        const auto validated = validate(token, rotated_);
        // The streamed error() is evaluated just when the check fails, which is when there is an
        // error to read.
        EXPECT_TRUE(validated.has_value()) << name << ": " << validated.error().message();
    }
    EXPECT_EQ(header_of(issue({}, {}, 3600, rotated_)),
              R"({"typ":"JWT","alg":"ES256","kid":")" + other_->key_id() + R"("})");
}

// A sound token whose key this process does not hold is a Session refusal, not a server fault.
TEST_F(SessionTokenTest, TokensOfKeysNotHeldAreSessionRefusals) {
    const std::string claims = R"({"sub":"alice","exp":99999999999})";
    // Names the session key, signed by another.
    const std::string other_token = issue({}, {}, 3600, other_);
    // Joins the header of a config_ token to the payload and signature of an other_ token. The
    // named key is held, so the lookup succeeds and the refusal comes from the signature check.
    const std::string renamed = base64url_encode(as_bytes(header_of(issue()))) +
                                other_token.substr(other_token.find('.'));
    // The second case has a line break and a quote in its `kid`. The error text shows them
    // escaped, so a value taken from the token can't break the message over two lines.
    const std::pair<std::string, std::string> cases[] = {
        {other_token, "token names an unknown key"},
        {signed_payload(claims, "retired\n\"key"), R"(token names an unknown key "retired\n\"key")"},
        {*crypto::sign_compact(claims, crypto::JwsAlgorithm::ES256, other_->encoding_key),
         "signature does not verify with any configured key"},
        {renamed, "signature does not verify"},
    };
    for (const auto& [token, cause] : cases) {
        const auto claims_of = validate(token);
        ASSERT_FALSE(claims_of.has_value()) << cause;
        EXPECT_EQ(claims_of.error().kind(), AuthError::Kind::Session) << cause;
        EXPECT_THAT(claims_of.error().text(), StartsWith("No configured key verifies the token: "));
        EXPECT_THAT(claims_of.error().text(), HasSubstr(cause));
    }
    // A passed expiry stays a fault, whichever key signed.
    const auto expired = validate(signed_payload(R"({"sub":"alice","exp":1})", config_->key_id()), rotated_);
    ASSERT_FALSE(expired.has_value());
    EXPECT_EQ(expired.error().kind(), AuthError::Kind::Unexpected);
}

}  // namespace
}  // namespace sentrel::session
