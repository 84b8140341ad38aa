/*
 * Checks token signatures, key import, claim rules and the poisonable lock directly, without a
 * server or a realm. Signature tests turn a TestKey into JWK JSON and back into a verification
 * key, so they cover the import as well. verify_jwt_signature proves only who signed and returns
 * the payload as text; check_claims judges parsed claims against ClaimRules at a time passed in,
 * so its results do not depend on the real clock. Whether a published key may be used at all is a
 * third question, answered by for_signatures and check_key_algorithm.
 */
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/jwk.hpp"
#include "crypto/jwk_debug.hpp"
#include "crypto/jwt_claims.hpp"
#include "crypto/jwt_signature.hpp"
#include "middleware/jwt/poisonable_lock.hpp"
#include "support/test_tokens.hpp"

namespace sentrel::testing {
namespace {

using crypto::JwkVerificationKey;

struct AlgorithmCase {
    std::string alg;
    TestKeyKind kind;
};

class SignatureTest : public ::testing::TestWithParam<AlgorithmCase> {};

// Builds through from_jwk, which accepts symmetric keys; the HS256 and HS512 cases need that, and
// for_signatures would refuse them.
JwkVerificationKey key_of(const TestKey& key) {
    auto jwk = crypto::Jwk::from_json(key.jwk("k1"));
    EXPECT_TRUE(jwk) << jwk.error();
    auto built = JwkVerificationKey::from_jwk(*jwk);
    EXPECT_TRUE(built) << built.error();
    return *built;
}

TEST_P(SignatureTest, VerifiesOwnSignatureAndRefusesTamperingAndForeignKeys) {
    const TestKey key(GetParam().kind);
    const std::string token = key.sign(GetParam().alg, {{"sub", "alice"}}, "k1");
    auto header = crypto::read_jwt_header(token);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(crypto::jwt_algorithm_name(header->alg), GetParam().alg);
    EXPECT_EQ(header->kid, "k1");

    // The caller chooses the algorithm. Here it comes from the token's own header, which
    // KeyTypeMustSuitTheAlgorithm shows to be harmless only because the key type is checked too.
    auto claims = crypto::verify_jwt_signature(token, header->alg, key_of(key));
    ASSERT_TRUE(claims) << claims.error();
    // The payload comes back as the signed JSON text, with no claim judged yet.
    EXPECT_EQ(*claims, R"({"sub":"alice"})");

    std::string tampered = token;
    // Changes the second character of the payload segment from y to x. Both belong to the
    // base64url alphabet, so the segment still decodes and the signature check has to catch the
    // change.
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_FALSE(crypto::verify_jwt_signature(tampered, header->alg, key_of(key)));
    // A second TestKey of the same kind is a different key, so type and algorithm fit and only the
    // key material is wrong.
    EXPECT_FALSE(crypto::verify_jwt_signature(token, header->alg, key_of(TestKey(GetParam().kind))));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SignatureTest,
                         ::testing::Values(AlgorithmCase{"RS256", TestKeyKind::Rsa}, AlgorithmCase{"RS512", TestKeyKind::Rsa},
                                           AlgorithmCase{"PS256", TestKeyKind::Rsa}, AlgorithmCase{"PS384", TestKeyKind::Rsa},
                                           AlgorithmCase{"ES256", TestKeyKind::P256}, AlgorithmCase{"ES384", TestKeyKind::P384},
                                           AlgorithmCase{"EdDSA", TestKeyKind::Ed25519},
                                           AlgorithmCase{"HS256", TestKeyKind::Hmac}, AlgorithmCase{"HS512", TestKeyKind::Hmac}),
                         [](const auto& info) { return info.param.alg; });

// A plain TEST may share the name SignatureTest because the parameterized tests are registered as
// Algorithms/SignatureTest.
TEST(SignatureTest, KeyTypeMustSuitTheAlgorithm) {
    const TestKey rsa(TestKeyKind::Rsa);
    const TestKey p256(TestKeyKind::P256);
    // An RSA public key must never serve as an HMAC secret, nor a P-256 key for ES384.
    EXPECT_FALSE(crypto::verify_jwt_signature(rsa.sign("RS256", {}), crypto::JwtAlgorithm::HS256, key_of(rsa)));
    // Both are EC keys, so comparing the key family alone would let this pass; the curve has to
    // match as well.
    EXPECT_FALSE(crypto::verify_jwt_signature(p256.sign("ES256", {}), crypto::JwtAlgorithm::ES384, key_of(p256)));
}

// Each half padded with a zero byte: the same r and s, a length no ECDSA signature may have.
std::string with_padded_ecdsa_halves(const std::string& token) {
    // The last dot separates the signature from the header and payload, which stay untouched and
    // therefore still match it.
    const auto dot = token.rfind('.');
    const auto raw = crypto::base64url_decode(token.substr(dot + 1));
    EXPECT_TRUE(raw);
    // The signature is r followed by s in equal halves. For ES256 that is 32 + 32 = 64 bytes,
    // which become 33 + 33 = 66; for ES384, 96 become 98. A leading zero does not alter a
    // big-endian number, so a check of the values alone would accept the result.
    const auto half = raw->size() / 2;
    crypto::Bytes padded{0};
    padded.insert(padded.end(), raw->begin(), raw->begin() + half);
    padded.push_back(0);
    padded.insert(padded.end(), raw->begin() + half, raw->end());
    return token.substr(0, dot + 1) + crypto::base64url_encode(padded);
}

TEST(SignatureTest, EcdsaSignaturesMustHaveTheCurvesExactLength) {
    for (const auto& [alg, kind] : {std::pair{"ES256", TestKeyKind::P256}, std::pair{"ES384", TestKeyKind::P384}}) {
        const TestKey key(kind);
        const std::string token = key.sign(alg, {{"sub", "alice"}}, "k1");
        const auto algorithm = crypto::read_jwt_header(token)->alg;
        // Proves the unpadded token good first, so the refusal below can be due to the padding
        // alone.
        EXPECT_TRUE(crypto::verify_jwt_signature(token, algorithm, key_of(key))) << alg;
        EXPECT_FALSE(crypto::verify_jwt_signature(with_padded_ecdsa_halves(token), algorithm, key_of(key))) << alg;
    }
}

TEST(SignatureTest, HeaderRefusals) {
    EXPECT_FALSE(crypto::read_jwt_header("no-dots"));
    EXPECT_FALSE(crypto::read_jwt_header("eyJhbGciOiJub25lIn0.e30.x"));  // {"alg":"none"}
    // The character ! is outside the base64url alphabet, so decoding fails before any JSON is
    // read.
    EXPECT_FALSE(crypto::read_jwt_header("!!.e30.x"));
    // {"alg":"X\nWARN forged"}: the unverified text is quoted with its line feed escaped.
    const std::string header = crypto::base64url_encode(crypto::as_bytes(R"({"alg":"X\nWARN forged"})"));
    const auto forged = crypto::read_jwt_header(header + ".e30.x");
    ASSERT_FALSE(forged);
    // In this raw string \n is a backslash and an n. The header's JSON escape had been decoded to
    // a real line feed, so the match shows that it was escaped again.
    EXPECT_EQ(forged.error(), R"(unknown algorithm "X\nWARN forged")");
}

TEST(SignatureTest, AHeaderNamingCriticalExtensionsIsRefused) {
    const TestKey key(TestKeyKind::P256);
    // The extension listed in crit is present in the header, so the list itself is well formed;
    // the mere presence of crit is enough for the refusal.
    const auto header = crypto::read_jwt_header(key.sign("ES256", {}, "k1", {{"crit", {"exp"}}, {"exp", 1}}));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), "header has crit");
}

// Works on its own copy of jwk; members replace those of the same name and add the rest.
nlohmann::json with_members(nlohmann::json jwk, const nlohmann::json& members) {
    jwk.update(members);
    return jwk;
}

TEST(SignatureTest, AKeyPublishedForOneAlgorithmVerifiesNoOther) {
    const auto jwk = crypto::Jwk::from_json(with_members(TestKey(TestKeyKind::Rsa).jwk("k1"), {{"alg", "RS256"}}));
    ASSERT_TRUE(jwk);
    EXPECT_TRUE(crypto::check_key_algorithm(*jwk, crypto::JwtAlgorithm::RS256));
    // An RSA key can technically verify both RS256 and PS256, so the published alg is the only
    // thing that rules PS256 out.
    EXPECT_EQ(crypto::check_key_algorithm(*jwk, crypto::JwtAlgorithm::PS256).error(), "key `k1` is for RS256, not PS256");
    // Without an alg member the key is not bound to one algorithm.
    EXPECT_TRUE(crypto::check_key_algorithm(*crypto::Jwk::from_json(TestKey(TestKeyKind::Rsa).jwk("k2")),
                                            crypto::JwtAlgorithm::PS256));
}

TEST(JwkTest, OnlyKeysThatNobodyElseCanSignForVerify) {
    const TestKey rsa(TestKeyKind::Rsa);
    const TestKey p256(TestKeyKind::P256);
    // 32 bytes is the right length for a P-256 coordinate, so only the curve equation can expose
    // the point. The parentheses matter: braces would make two bytes, 32 and 7.
    const auto off_curve = crypto::base64url_encode(crypto::Bytes(32, 7));
    // Keys that parse but may be unfit for verifying. With RSA exponent 1 a signature equals the
    // padded hash, so anyone could write one. The even exponent AQAA decodes to 01 00 00, which is
    // 65536.
    const struct {
        const char* what;
        nlohmann::json jwk;
        std::string refusal;  // empty: usable
    } cases[] = {
        {"rsa", rsa.jwk("k"), ""},
        {"rsa for signatures", with_members(rsa.jwk("k"), {{"use", "sig"}}), ""},
        {"p256", p256.jwk("k"), ""},
        {"ed25519", TestKey(TestKeyKind::Ed25519).jwk("k"), ""},
        {"rsa for encryption", with_members(rsa.jwk("k"), {{"use", "enc"}}), R"(its `use` is "enc", not "sig")"},
        {"symmetric", TestKey(TestKeyKind::Hmac).jwk("k"), "it is a symmetric key, which its key set makes public"},
        {"512-bit rsa", TestKey(TestKeyKind::WeakRsa).jwk("k"), "its RSA modulus has 512 bits, fewer than 2048"},
        {"exponent 1", rsa.jwk_with_exponent_one("k"), "its RSA exponent is even or below 3"},
        {"even exponent", with_members(rsa.jwk("k"), {{"e", "AQAA"}}), "its RSA exponent is even or below 3"},
        {"off the curve", with_members(p256.jwk("k"), {{"x", off_curve}, {"y", off_curve}}), "invalid key parameters"},
    };
    for (const auto& c : cases) {
        const auto jwk = crypto::Jwk::from_json(c.jwk);
        // Reading the JWK must succeed even for unfit keys, so that for_signatures is what gives
        // the reason.
        ASSERT_TRUE(jwk) << c.what;
        const auto key = JwkVerificationKey::for_signatures(*jwk);
        if (c.refusal.empty()) {
            EXPECT_TRUE(key) << c.what << ": " << key.error();
        } else {
            ASSERT_FALSE(key) << c.what;
            EXPECT_TRUE(key.error().starts_with(c.refusal)) << c.what << ": " << key.error();
        }
    }
}

TEST(JwkTest, ReadsKnownKeyTypesOnly) {
    EXPECT_TRUE(crypto::Jwk::from_json({{"kty", "oct"}, {"k", "c2VjcmV0"}}));
    EXPECT_FALSE(crypto::Jwk::from_json({{"kty", "XYZ"}}));
    // An RSA key needs its exponent e as well as n.
    EXPECT_FALSE(crypto::Jwk::from_json({{"kty", "RSA"}, {"n", "AQAB"}}));
    // A kid that is not a string spoils an otherwise valid key.
    EXPECT_FALSE(crypto::Jwk::from_json({{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", 5}}));
    EXPECT_FALSE(crypto::Jwk::from_json("a string"));
    // The secret of a symmetric key never shows in its debug form.
    EXPECT_EQ(crypto::jwk_debug_form(crypto::Jwk::from_json({{"kty", "oct"}, {"k", "c2VjcmV0"}})->members()),
              R"({"k":"**********","kty":"oct"})");
}

struct ClaimCase {
    std::string name;
    nlohmann::json claims;
    bool accepted;
};

class ProviderClaimRulesTest : public ::testing::TestWithParam<ClaimCase> {};

// A fixed time lets the cases place exp and nbf at exact distances from it.
constexpr std::int64_t now = 1'700'000'000;

// The rules for one identity provider. Without an audience the list stays empty and aud is not
// required, which does not mean that any audience will do: a token that names one is refused.
crypto::ClaimRules provider_rules(std::optional<std::string> audience) {
    crypto::ClaimRules rules;
    rules.require_sub = true;
    rules.issuer = "https://idp";
    rules.require_iss = true;
    rules.audiences = audience ? std::vector<std::string>{*audience} : std::vector<std::string>{};
    rules.require_aud = audience.has_value();
    return rules;
}

// Sets the issuer that provider_rules expects, replacing one already present; cases about the
// issuer leave this helper out.
nlohmann::json issued(nlohmann::json claims) {
    claims["iss"] = "https://idp";
    return claims;
}

// Compares the verdict alone, so a refusal for the wrong reason would pass here; the next test
// checks some of the reasons.
TEST_P(ProviderClaimRulesTest, WithAudience) {
    EXPECT_EQ(crypto::check_claims(GetParam().claims, provider_rules("api"), now).has_value(), GetParam().accepted);
}

// Expiry has a tolerance: 30 seconds late passes and 61 does not, while a missing exp is accepted.
// An nbf in the future is not judged. An empty sub passes because the claim has to be a string,
// not a non-empty one. For iss and aud given as lists, one matching element is enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderClaimRulesTest,
    ::testing::Values(
        ClaimCase{"minimal", issued({{"sub", "a"}, {"aud", "api"}}), true},
        ClaimCase{"no_sub", issued({{"aud", "api"}}), false},
        ClaimCase{"empty_sub", issued({{"sub", ""}, {"aud", "api"}}), true},
        ClaimCase{"numeric_sub", issued({{"sub", 1}, {"aud", "api"}}), false},
        ClaimCase{"exp_30s_past", issued({{"sub", "a"}, {"aud", "api"}, {"exp", now - 30}}), true},
        ClaimCase{"exp_61s_past", issued({{"sub", "a"}, {"aud", "api"}, {"exp", now - 61}}), false},
        ClaimCase{"nbf_future_ignored", issued({{"sub", "a"}, {"aud", "api"}, {"nbf", now + 3600}}), true},
        ClaimCase{"no_iss", {{"sub", "a"}, {"aud", "api"}}, false},
        ClaimCase{"other_issuer", {{"sub", "a"}, {"aud", "api"}, {"iss", "https://other"}}, false},
        ClaimCase{"issuer_list", {{"sub", "a"}, {"aud", "api"}, {"iss", {"x", "https://idp"}}}, true},
        ClaimCase{"no_aud", issued({{"sub", "a"}}), false},
        ClaimCase{"audience_in_list", issued({{"sub", "a"}, {"aud", {"x", "api"}}}), true},
        ClaimCase{"other_audience", issued({{"sub", "a"}, {"aud", "web"}}), false},
        ClaimCase{"empty_audience_list", issued({{"sub", "a"}, {"aud", nlohmann::json::array()}}), false}),
    [](const auto& info) { return info.param.name; });

TEST(ProviderClaimRulesTest, MissingIssuerAndAudienceAreNamed) {
    EXPECT_EQ(crypto::check_claims({{"sub", "a"}, {"aud", "api"}}, provider_rules("api"), now).error(), "token has no iss");
    EXPECT_EQ(crypto::check_claims(issued({{"sub", "a"}}), provider_rules("api"), now).error(), "token has no aud");
    // An issuer is required even where none is expected.
    crypto::ClaimRules any_issuer;
    any_issuer.require_iss = true;
    EXPECT_EQ(crypto::check_claims(nlohmann::json::object(), any_issuer, now).error(), "token has no iss");
    EXPECT_TRUE(crypto::check_claims({{"iss", "x"}}, any_issuer, now));
}

TEST(ProviderClaimRulesTest, WithoutAudienceEveryNamedAudienceIsRefused) {
    const auto rules = provider_rules(std::nullopt);
    EXPECT_TRUE(crypto::check_claims(issued({{"sub", "a"}}), rules, now));
    // An empty list names no audience and counts like a missing aud here, whereas the rules with
    // an audience refuse it.
    EXPECT_TRUE(crypto::check_claims(issued({{"sub", "a"}, {"aud", nlohmann::json::array()}}), rules, now));
    EXPECT_FALSE(crypto::check_claims(issued({{"sub", "a"}, {"aud", "api"}}), rules, now));
    EXPECT_FALSE(crypto::check_claims(issued({{"sub", "a"}, {"aud", {"api"}}}), rules, now));
}

TEST(PoisonableLockTest, AWriterThatThrowsPoisonsTheLock) {
    middleware::jwt::PoisonableLock<int> lock;
    EXPECT_TRUE(lock.write([](int& value) { value = 1; }));
    EXPECT_EQ(lock.read([](const int& value) { return value; }), 1);
    // The exception reaches the caller unchanged, and the lock remembers that its value may be
    // half written. The lambda states its return type because a body that only throws would deduce
    // void.
    EXPECT_THROW((void)lock.write([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // Reading is refused too, and as an error value, not as another exception.
    EXPECT_EQ(lock.read([](const int& value) { return value; }).error(), "poisoned lock: another task failed inside");
    // A later write does not clear the poison.
    EXPECT_FALSE(lock.write([](int&) {}));
}

}  // namespace
}  // namespace sentrel::testing
