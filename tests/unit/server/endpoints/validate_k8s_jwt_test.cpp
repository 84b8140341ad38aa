// Service-account token checks without any download: algorithms, key choice, time claims,
// issuer and audience, and the subject form.

#include <gtest/gtest.h>

#include "server/endpoints/kubernetes_login.hpp"
#include "support/test_tokens.hpp"

namespace sentrel::testing {
namespace {

using nlohmann::json;
using server::endpoints::JwksResponse;
using server::endpoints::parse_k8s_sub;
using server::endpoints::validate_k8s_jwt;

// The fixed clock of these tests, handed to the validation in place of the system time, so that
// expiry cases give the same result on each run.
constexpr std::int64_t now = 1'700'000'000;
constexpr const char* no_key_verifies = "JWT validation failed: no key in JWKS could verify the signature";

// A claim set that passes when its time is good. A negative argument puts exp in the past: -30
// gives 1699999970, thirty seconds before now.
json claims_expiring_in(std::int64_t seconds) {
    return {{"sub", "system:serviceaccount:team:builder"}, {"iss", "https://kubernetes.default.svc"}, {"exp", now + seconds}};
}

// The base is taken by value, so the caller's claims stay as they were. Keys in extra replace
// equal keys, and a null in extra is stored as null rather than removing the key, which the issuer
// cases rely on.
json merged(json base, const json& extra) {
    base.update(extra);
    return base;
}

// Binds the fixed time. With the defaults no issuer and no audience is expected, so a test that
// leaves them out exercises the algorithm, key, time and header checks alone.
std::expected<server::endpoints::K8sClaims, std::string> validate(const std::string& token, const JwksResponse& jwks,
                                                                  const std::optional<std::string>& issuer = {},
                                                                  const std::vector<std::string>& audiences = {}) {
    return validate_k8s_jwt(token, jwks, issuer, audiences, now);
}

// The RSA and P-256 keys are generated once for the suite and shared by its tests. The static
// pointers own them from SetUpTestSuite to TearDownTestSuite, and tests only sign with them or
// export them.
class ValidateK8sJwt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rsa = new TestKey(TestKeyKind::Rsa);
        p256 = new TestKey(TestKeyKind::P256);
    }
    static void TearDownTestSuite() {
        delete rsa;
        delete p256;
    }
    static TestKey* rsa;
    static TestKey* p256;
};
TestKey* ValidateK8sJwt::rsa = nullptr;
TestKey* ValidateK8sJwt::p256 = nullptr;

TEST_F(ValidateK8sJwt, AcceptsOnlyTheAsymmetricAlgorithms) {
    const TestKey p384(TestKeyKind::P384);
    const TestKey ed25519(TestKeyKind::Ed25519);
    const TestKey hmac(TestKeyKind::Hmac);
    // The set publishes a key for each signature under test, the HMAC one included, so a refusal
    // below cannot be put down to a missing key and has to come from the algorithm.
    const JwksResponse jwks{{rsa->jwk("rsa"), p256->jwk("p256"), p384.jwk("p384"), ed25519.jwk("ed"), hmac.jwk("hs")}};
    const struct {
        const TestKey* key;
        std::string alg;
        bool accepted;
    } cases[] = {
        {rsa, "RS256", true},    {rsa, "RS384", true},     {rsa, "RS512", true},    {p256, "ES256", true},
        {&p384, "ES384", true},  {rsa, "PS256", false},    {rsa, "PS512", false},   {&ed25519, "EdDSA", false},
        {&hmac, "HS256", false}, {&hmac, "HS512", false},
    };
    for (const auto& c : cases) {
        const auto claims = validate(c.key->sign(c.alg, claims_expiring_in(600)), jwks);
        if (c.accepted) {
            ASSERT_TRUE(claims) << c.alg << ": " << claims.error();
            EXPECT_EQ(claims->sub, "system:serviceaccount:team:builder");
        } else {
            ASSERT_FALSE(claims) << c.alg;
            // The exact text matters: it shows that the token was turned away for its algorithm,
            // before the search that would end in no_key_verifies.
            EXPECT_EQ(claims.error(), "unsupported JWT algorithm '" + c.alg +
                                          "': only asymmetric algorithms (RS256/RS384/RS512/ES256/ES384) are accepted");
        }
    }
}

TEST_F(ValidateK8sJwt, TriesTheNamedKeysFirstAndOtherwiseEveryKeyInOrder) {
    const TestKey other(TestKeyKind::Rsa);
    const std::string token_without_kid = rsa->sign("RS256", claims_expiring_in(600));
    const std::string token_of_unknown_kid = rsa->sign("RS256", claims_expiring_in(600), "rotated-away");
    // Signed with the key published as "current" but naming "other". The set does hold the key
    // that would verify it, so a refusal proves that the search stayed with the named one.
    const std::string token_naming_other = rsa->sign("RS256", claims_expiring_in(600), "other");
    // Elements that are no usable key are passed over.
    const JwksResponse jwks{{json(42), json{{"kty", "RSA"}}, other.jwk("other"), rsa->jwk("current")}};

    EXPECT_TRUE(validate(token_without_kid, jwks));
    // No key in the set is called "rotated-away", so the id selects nothing and each key is tried,
    // as for a token without an id.
    EXPECT_TRUE(validate(token_of_unknown_kid, jwks));
    // A key id that selects keys limits the search to them.
    EXPECT_EQ(validate(token_naming_other, jwks).error(), no_key_verifies);
    // An RS256 token is never checked with an EC key.
    EXPECT_EQ(validate(token_without_kid, JwksResponse{{p256->jwk("current")}}).error(), no_key_verifies);
    // An empty set reads the same as a set whose keys all fail, and is no separate error.
    EXPECT_EQ(validate(token_without_kid, JwksResponse{}).error(), no_key_verifies);
}

TEST_F(ValidateK8sJwt, TimeClaimsHaveSixtySecondsOfLeeway) {
    const JwksResponse jwks{{p256->jwk("k")}};
    // Claims without exp, for the row that shows expiry to be mandatory rather than checked when
    // present.
    const json base = {{"sub", "system:serviceaccount:team:builder"}, {"iss", "https://kubernetes.default.svc"}};
    const struct {
        const char* what;
        json claims;
        bool accepted;
    } cases[] = {
        {"expired 30 s ago", claims_expiring_in(-30), true},
        {"expired 90 s ago", claims_expiring_in(-90), false},
        {"no exp", base, false},
        {"nbf in 30 s", merged(claims_expiring_in(600), {{"nbf", now + 30}}), true},
        {"nbf in 90 s", merged(claims_expiring_in(600), {{"nbf", now + 90}}), false},
    };
    // The leeway works in both directions: exp at now - 30 and nbf at now + 30 lie within the
    // sixty seconds and pass, while ninety seconds either way is refused.
    for (const auto& c : cases) {
        const auto claims = validate(p256->sign("ES256", c.claims), jwks);
        EXPECT_EQ(claims.has_value(), c.accepted) << c.what;
        // The expectation above does not end the loop body, so the error is read only when there
        // is one; calling error() on an accepted token would be undefined.
        if (!c.accepted && !claims) {
            EXPECT_EQ(claims.error(), no_key_verifies) << c.what;
        }
    }
}

TEST_F(ValidateK8sJwt, KeysThatOthersCouldSignForAreNeverTried) {
    const TestKey weak(TestKeyKind::WeakRsa);
    // This P-256 key matches the ES256 signature of its token, but its own alg member reserves it
    // for RS256, so it has to be passed over before any signature is computed.
    json rs256_only = p256->jwk("es");
    rs256_only["alg"] = "RS256";
    // Each token is made to fit its published key, so that the rule about the key is what refuses
    // it and not a bad signature. With an RSA exponent of 1 the signature equals the padded
    // digest, which needs no private key to write.
    const struct {
        const char* what;
        json jwk;
        std::string token;
    } cases[] = {
        {"512-bit key", weak.jwk("k"), weak.sign("RS256", claims_expiring_in(600), "k")},
        {"exponent 1", rsa->jwk_with_exponent_one("k"), rsa->forge_for_exponent_one(claims_expiring_in(600), "k")},
        {"key for another algorithm", rs256_only, p256->sign("ES256", claims_expiring_in(600), "es")},
    };
    for (const auto& c : cases) {
        const auto claims = validate(c.token, JwksResponse{{c.jwk}});
        ASSERT_FALSE(claims) << c.what;
        EXPECT_EQ(claims.error(), no_key_verifies) << c.what;
    }
    // A crit header lists extensions the receiver must understand. The key here would verify the
    // signature, so the refusal comes from reading the header, with its own message.
    const auto critical = validate(p256->sign("ES256", claims_expiring_in(600), "", {{"crit", {"x"}}, {"x", 1}}),
                                   JwksResponse{{p256->jwk("k")}});
    ASSERT_FALSE(critical);
    EXPECT_EQ(critical.error(), "invalid JWT header: header has crit");
}

TEST_F(ValidateK8sJwt, IssuerAndAudienceAreCheckedOnlyWhenTheRoleSetsThem) {
    const JwksResponse jwks{{p256->jwk("k")}};
    const std::vector<std::string> none;
    const std::vector<std::string> a_b = {"a", "b"};
    const std::optional<std::string> cluster = "https://cluster.example";
    const struct {
        const char* what;
        // Members merged over the standard claims. An iss of null marks a token that carries no
        // issuer.
        json extra;
        std::optional<std::string> issuer;
        std::vector<std::string> audiences;
        bool accepted;
    } cases[] = {
        {"any aud without audiences", {{"aud", "z"}}, {}, none, true},
        {"no aud without audiences", json::object(), {}, none, true},
        {"aud list meeting one", {{"aud", {"b", "c"}}}, {}, a_b, true},
        {"aud meeting none", {{"aud", "c"}}, {}, a_b, false},
        {"aud absent", json::object(), {}, a_b, false},
        {"any iss without an expected issuer", {{"iss", "elsewhere"}}, {}, none, true},
        {"expected issuer", {{"iss", *cluster}}, cluster, none, true},
        {"other issuer", {{"iss", "elsewhere"}}, cluster, none, false},
        {"issuer absent", {{"iss", nullptr}}, cluster, none, false},
        {"issuer absent without an expected issuer", {{"iss", nullptr}}, {}, none, false},
        {"issuer as a list", {{"iss", {*cluster}}}, cluster, none, false},
    };
    for (const auto& c : cases) {
        json claims = merged(claims_expiring_in(600), c.extra);
        // Merging cannot delete a key, so the null marker is turned into a real absence here,
        // before signing. Such a token is refused even when no issuer is expected: the claim has
        // to be there, although its value is then free.
        if (claims["iss"].is_null()) claims.erase("iss");
        const std::string token = p256->sign("ES256", claims);
        EXPECT_EQ(validate(token, jwks, c.issuer, c.audiences).has_value(), c.accepted) << c.what;
    }
}

TEST_F(ValidateK8sJwt, ATokenWithoutAReadableHeaderIsRefusedAsSuch) {
    // The key set holds a usable key, yet each of these tokens has to fail while its header is
    // read. Only the prefix is compared, since the detail after it depends on the token.
    for (const std::string token : {"no-dots-at-all", "one.dot", "%%%.e30.sig", "eyJhbGciOiJub25lIn0.e30.sig"}) {
        const auto claims = validate(token, JwksResponse{{rsa->jwk("k")}});
        ASSERT_FALSE(claims) << token;
        EXPECT_TRUE(claims.error().starts_with("invalid JWT header: ")) << claims.error();
    }
}

TEST(ParseK8sSub, AcceptsOnlyTheServiceAccountForm) {
    const auto team_builder = parse_k8s_sub("system:serviceaccount:team:builder");
    ASSERT_TRUE(team_builder);
    EXPECT_EQ(team_builder->namespace_name, "team");
    EXPECT_EQ(team_builder->name, "builder");
    // The form alone is checked: two colons after the prefix give two empty parts, and comparing
    // them with the names a role permits is left to the caller.
    const auto empty_parts = parse_k8s_sub("system:serviceaccount::");
    ASSERT_TRUE(empty_parts);
    EXPECT_EQ(empty_parts->namespace_name, "");
    EXPECT_EQ(empty_parts->name, "");

    // Near misses of the form: a part too many, a part too few, a plural prefix, a capital letter.
    // The match is exact, and the error quotes the whole subject.
    for (const std::string sub : {"", "system:serviceaccount:team:builder:extra", "system:serviceaccounts:team:builder",
                                  "System:serviceaccount:team:builder", "system:serviceaccount:team", "builder"}) {
        const auto parsed = parse_k8s_sub(sub);
        ASSERT_FALSE(parsed) << sub;
        EXPECT_EQ(parsed.error(), "unexpected sub format: '" + sub + "'");
    }
}

}  // namespace
}  // namespace sentrel::testing
