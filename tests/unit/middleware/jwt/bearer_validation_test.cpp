/*
 * Runs the path from an Authorization header to client claims against key sets that a local server
 * hands out. SetUp publishes one key, k1, and loads realm r with two providers that share its URL
 * but differ in issuer and audience, so one signature suits both and the claims decide between
 * them. Tests pass headers to validate and read either the claims or the collected reasons of the
 * providers. The hit counts of server_ show whether a lookup fetched a fresh key set, counted on
 * top of the downloads made by upsert_realm.
 */
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "middleware/jwt/client_claim.hpp"
#include "support/key_set_server.hpp"
#include "support/loopback_networks.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_tokens.hpp"

namespace sentrel::testing {
namespace {

using middleware::jwt::JwksManager;
using sentrel_client::params::IdpParams;
using sentrel_client::params::JwtParams;

class BearerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy named in the environment could take the downloads away from the local server, so
        // this comes before the first of them, in upsert_realm.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        server_.serve("/keys", key_set({key_.jwk("k1")}));
        params_.idp_params = {IdpParams{"https://a", server_.url("/keys"), std::nullopt},
                              IdpParams{"https://b", server_.url("/keys"), std::string("api")}};
        ASSERT_TRUE(run_coroutine(manager_->upsert_realm("r", params_)));
    }

    // Passing params swaps the provider list for this call but loads no key sets here, so a test
    // with other URLs calls upsert_realm first. Failures come back as values: message() starts
    // with "JWT error: ", text() gives the reason without it.
    std::expected<sentrel_client::models::ClientClaims, middleware::jwt::AuthError> validate(
        const std::string& header, std::optional<JwtParams> params = std::nullopt) {
        return run_coroutine(
            middleware::jwt::try_client_claims_from_token(*manager_, "r", params.value_or(params_), header));
    }

    // Declared before manager_, which takes its executor during construction.
    boost::asio::io_context idle_;
    KeySetServer server_;
    TestKey key_{TestKeyKind::Rsa};
    std::shared_ptr<JwksManager> manager_ = JwksManager::create(testing::pools().identity_provider_downloads, std::nullopt, loopback_networks(), idle_.get_executor());
    JwtParams params_;
};

TEST_F(BearerTest, HeaderGrammar) {
    const std::string bad = "JWT error: Bad authorization header content (expected 'Bearer <token>')";
    // The scheme is case-sensitive, exactly one space follows it, and nothing may follow the
    // token.
    for (const std::string header : {"bearer x.y.z", "Bearer  x.y.z", "Bearer x y", "Basic YTpi", ""}) {
        auto result = validate(header);
        ASSERT_FALSE(result) << header;
        EXPECT_EQ(result.error().message(), bad) << header;
    }
    // One trailing space satisfies the grammar with an empty token, which a later check refuses in
    // other words.
    EXPECT_EQ(validate("Bearer ").error().message(), "JWT error: token is empty");
}

TEST_F(BearerTest, EveryProviderRecordsItsFailure) {
    // One entry per provider: with two configured, the same reason appears twice.
    EXPECT_EQ(validate("Bearer nodot").error().text(),
              "All JWT configurations failed to validate the token: [JWT(\"Failed to decode token header: the token "
              "does not have three segments\"), JWT(\"Failed to decode token header: the token does not have three "
              "segments\")]");
    const std::string no_kid = "JWT(\"No 'kid' claim present in token\")";
    EXPECT_EQ(validate("Bearer " + key_.sign("RS256", {{"sub", "a"}})).error().text(),
              "All JWT configurations failed to validate the token: [" + no_kid + ", " + no_kid + "]");
    // With no provider to ask, the token is refused, not let through, and the list of reasons
    // stays empty.
    EXPECT_EQ(validate("Bearer x.y.z", JwtParams{}).error().text(),
              "All JWT configurations failed to validate the token: []");
}

TEST_F(BearerTest, TheProviderNamedByTheIssuerAccepts) {
    // Provider a comes first and does not match this issuer; its refusal must not end the search
    // before b is asked.
    const auto token = key_.sign("RS256", {{"sub", "bob"}, {"iss", "https://b"}, {"aud", "api"}}, "k1");
    auto claims = validate("Bearer " + token);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(claims->registered.sub, "bob");

    // A token naming no issuer may be meant for anyone: no provider accepts it.
    const auto no_issuer = validate("Bearer " + key_.sign("RS256", {{"sub", "c"}, {"aud", "api"}}, "k1"));
    ASSERT_FALSE(no_issuer);
    EXPECT_NE(no_issuer.error().text().find(R"(Cannot validate token: \"token has no iss\")"), std::string::npos)
        << no_issuer.error().text();
    EXPECT_TRUE(validate("Bearer " + key_.sign("RS256", {{"sub", "c"}, {"iss", "https://a"}}, "k1")));
    const auto no_audience = validate("Bearer " + key_.sign("RS256", {{"sub", "c"}, {"iss", "https://b"}}, "k1"));
    ASSERT_FALSE(no_audience);
    EXPECT_NE(no_audience.error().text().find(R"(\"token has no aud\")"), std::string::npos) << no_audience.error().text();
    const auto wrong_audience = key_.sign("RS256", {{"sub", "c"}, {"iss", "https://b"}, {"aud", "web"}}, "k1");
    EXPECT_FALSE(validate("Bearer " + wrong_audience));
    EXPECT_FALSE(validate("Bearer " + key_.sign("RS256", {{"iss", "https://a"}}, "k1")));  // no sub
    // One hour is well beyond the small tolerance that expiry checks allow for clock differences.
    const auto expired = key_.sign("RS256", {{"sub", "c"}, {"iss", "https://a"}, {"exp", now_seconds() - 3600}}, "k1");
    EXPECT_FALSE(validate("Bearer " + expired));
}

TEST_F(BearerTest, AKeySetAsideAtDownloadRefusesItsTokensWithoutARefresh) {
    const TestKey published_secret(TestKeyKind::Hmac);
    server_.serve("/secret", key_set({published_secret.jwk("hs")}));
    // Every lookup of an unknown key id may refresh.
    const JwtParams params{.idp_params = {IdpParams{"https://a", server_.url("/secret"), std::nullopt}},
                           .smallest_refresh_interval_seconds = 0};
    ASSERT_TRUE(run_coroutine(manager_->upsert_realm("r", params)));
    // The signature is genuine, since anyone who reads the key set can make it. Key hs is found
    // but set aside, so the answer is a refusal and the count stays at the single download of
    // upsert_realm.
    const auto forged = validate("Bearer " + published_secret.sign("HS256", {{"sub", "a"}, {"iss", "https://a"}}, "hs"),
                                 params);
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().text().find("key `hs` is not usable: it is a symmetric key"), std::string::npos)
        << forged.error().text();
    EXPECT_EQ(server_.hits("/secret"), 1);
    // Key id other is absent from the set, so this lookup does refresh: the count goes from 1 to
    // 2.
    EXPECT_FALSE(validate("Bearer " + published_secret.sign("HS256", {{"sub", "a"}, {"iss", "https://a"}}, "other"),
                          params));
    EXPECT_EQ(server_.hits("/secret"), 2);
}

TEST_F(BearerTest, UnknownKidRefreshesOnceAndNamesTheRealm) {
    const auto token = key_.sign("RS256", {{"sub", "a"}}, "unknown");
    auto result = validate("Bearer " + token);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("Realm: r: specified kid `unknown` not found in JWKS set"), std::string::npos);
    // The first lookup is within the refresh interval of the download made by upsert_realm.
    EXPECT_EQ(server_.hits("/keys"), 2);
}

}  // namespace
}  // namespace sentrel::testing
