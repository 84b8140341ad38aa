// A refused identity-provider token answers as before, and the operator learns why: one WARN
// line per refused token naming the reason, a missing key naming why the key set could not be
// downloaded. Keys that anyone could sign with verify nothing, and tokens name their issuer and
// audience.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/key_set_server.hpp"
#include "support/sqlite_server.hpp"
#include "support/test_tokens.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

constexpr const char* bearer_admin_password = "bearer refusals admin";
constexpr const char* bearer_issuer = "https://idp.example";

json realm_trusting(const std::string& id, const std::string& jwks_uri) {
    return {{"id", id},
            {"auth_params",
             {{"jwt_params",
               {{"idp_params", {{{"jwt_issuer_uri", bearer_issuer}, {"jwks_uri", jwks_uri}, {"jwt_audience", "sentrel"}}}}}}}},
            {"session_max_age_seconds", 3600},
            {"session_max_stale_age_seconds", 900}};
}

TEST(BearerRefusals, EachRefusedTokenLogsItsReason) {
    SqliteServer server({.root_keys = std::string(unlimited_logins) + "key_set_allowed_networks = [\"127.0.0.0/8\"]\n",
                         .log_level = "info",
                         .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", bearer_admin_password}}});
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const std::string admin = server.login("_", "admin", bearer_admin_password);
    const TestKey signer(TestKeyKind::Rsa);
    const TestKey stranger(TestKeyKind::Rsa);
    const TestKey ec_signer(TestKeyKind::P256);
    const TestKey published_secret(TestKeyKind::Hmac);
    const TestKey weak(TestKeyKind::WeakRsa);
    json for_encryption = stranger.jwk("enc");
    for_encryption["use"] = "enc";
    json rs256_only = signer.jwk("rs-only");
    rs256_only["alg"] = "RS256";
    KeySetServer keys;
    keys.serve("/keys", key_set({signer.jwk("k1"), ec_signer.jwk("ec1"), published_secret.jwk("hs"), weak.jwk("weak"),
                                 signer.jwk_with_exponent_one("e1"), for_encryption, rs256_only}));
    keys.serve("/gone", "", 404);
    ASSERT_EQ(server.call(admin, "POST", "/admins/realms", realm_trusting("partners", keys.url("/keys"))).status, 201);
    ASSERT_EQ(server.call(admin, "POST", "/admins/realms", realm_trusting("lost", keys.url("/gone"))).status, 201);

    const json valid = {{"sub", "p1"}, {"iss", bearer_issuer}, {"aud", "sentrel"}, {"exp", now_seconds() + 600}};
    const auto with = [&](const char* claim, json value) {
        json claims = valid;
        claims[claim] = std::move(value);
        return claims;
    };
    const auto without = [&](const char* claim) {
        json claims = valid;
        claims.erase(claim);
        return claims;
    };
    struct Refused {
        std::string realm;
        std::string token;
        std::string reason;
    };
    const std::vector<Refused> cases{
        {"partners", signer.sign("RS256", with("iss", "https://other.example"), "k1"), "invalid issuer"},
        {"partners", signer.sign("RS256", with("aud", "someone-else"), "k1"), "invalid audience"},
        {"partners", signer.sign("RS256", with("exp", now_seconds() - 3600), "k1"), "token has expired"},
        {"partners", stranger.sign("RS256", valid, "k1"), "invalid signature"},
        {"partners", signer.sign("RS256", valid, "k9"), "specified kid `k9` not found in JWKS set"},
        {"partners", signer.sign("RS256", without("iss"), "k1"), "token has no iss"},
        {"partners", signer.sign("RS256", without("aud"), "k1"), "token has no aud"},
        {"partners", signer.sign("RS256", valid, "k1", {{"crit", {"exp"}}}), "header has crit"},
        {"partners", published_secret.sign("HS256", valid, "hs"), "key `hs` is not usable: it is a symmetric key"},
        {"partners", signer.forge_for_exponent_one(valid, "e1"),
         "key `e1` is not usable: its RSA exponent is even or below 3"},
        {"partners", weak.sign("RS256", valid, "weak"), "key `weak` is not usable: its RSA modulus has 512 bits"},
        {"partners", stranger.sign("RS256", valid, "enc"), "key `enc` is not usable: its `use` is"},
        {"partners", signer.sign("PS256", valid, "rs-only"), "key `rs-only` is for RS256, not PS256"},
        {"lost", signer.sign("RS256", valid, "k1"),
         "failed to fetch JWKS from " + keys.url("/gone") + ": the server answered HTTP status 404"},
    };
    for (const Refused& refused : cases) {
        const auto answer = server.request("POST", "/login?realm=" + refused.realm,
                                           {"-H", "Authorization: Bearer " + refused.token}, json::object());
        EXPECT_EQ(answer.status, 401) << refused.reason;
        EXPECT_EQ(answer.body, "No authentication provided.") << refused.reason;
        EXPECT_TRUE(server.process().wait_for_stdout(refused.reason)) << refused.reason;
    }
    const std::string out = server.process().stdout_text();
    std::size_t refusals = 0;
    for (auto at = out.find("bearer token refused"); at != std::string::npos; at = out.find("bearer token refused", at + 1)) {
        ++refusals;
        const std::size_t start = out.rfind('\n', at) + 1;
        const std::string line = out.substr(start, out.find('\n', at) - start);
        EXPECT_NE(line.find("WARN"), std::string::npos) << line;
        EXPECT_NE(line.find("auth.token.refused"), std::string::npos) << line;
    }
    EXPECT_EQ(refusals, cases.size()) << out;
    // The keys set aside were named when the set was downloaded.
    for (const char* kid : {"hs", "e1", "weak"}) {
        EXPECT_NE(out.find("JWKS of realm `partners`: key `" + std::string(kid) + "` is not used: "), std::string::npos)
            << kid;
    }
    for (const auto& [token, what] : {std::pair{signer.sign("RS256", valid, "k1"), "RS256"},
                                      std::pair{ec_signer.sign("ES256", valid, "ec1"), "ES256"}}) {
        EXPECT_EQ(server.request("POST", "/login?realm=partners", {"-H", "Authorization: Bearer " + token}, json::object())
                      .status,
                  200)
            << what;
    }

    // A valid set in a non-2xx answer is still used.
    keys.serve("/gone", key_set({signer.jwk("k1")}), 404);
    ASSERT_EQ(server.call(admin, "POST", "/admins/realms", realm_trusting("odd", keys.url("/gone"))).status, 201);
    EXPECT_EQ(server.request("POST", "/login?realm=odd", {"-H", "Authorization: Bearer " + signer.sign("RS256", valid, "k1")},
                             json::object())
                  .status,
              200);
}

}  // namespace
}  // namespace sentrel::e2e
