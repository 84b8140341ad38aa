/*
 * Exercises the cache of key sets and the parsing of downloaded ones against a local server, with
 * a clock that moves only when a test moves it. Cache tests load realm r through upsert_realm, add
 * seconds to now_, and look keys up with find; the hit counts of server_ then tell an answer from
 * the cache apart from a new download. Parsing tests call parse_jwks directly and compare the keys
 * or the exact error, which names the URL.
 */
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "middleware/jwt/client_claim.hpp"
#include "middleware/jwt/jwks_manager.hpp"
#include "support/key_set_server.hpp"
#include "support/loopback_networks.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_tokens.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::testing {
namespace {

using middleware::jwt::JwksManager;
using sentrel_client::params::IdpParams;
using sentrel_client::params::JwtParams;
using std::chrono::seconds;
using std::chrono::system_clock;

class JwksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loopback downloads must not wander off to a proxy of the environment.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
    }

    // The clock callback reads now_ through this at each call, so a test can age a realm after the
    // manager exists. The manager must therefore not outlive the fixture.
    std::shared_ptr<JwksManager> make_manager() {
        return JwksManager::create(testing::pools().identity_provider_downloads, std::nullopt, loopback_networks(), idle_.get_executor(), [this] { return now_; });
    }

    // Issuers are numbered by position, so a repeated path still gives distinct providers: {"/a",
    // "/a", "/b"} becomes idp0 and idp1 on /a and idp2 on /b. Without an interval the manager's
    // default applies.
    JwtParams params(std::vector<std::string> paths, std::optional<std::int64_t> interval = std::nullopt) {
        JwtParams jwt{.idp_params = {}, .smallest_refresh_interval_seconds = interval};
        for (std::size_t i = 0; i < paths.size(); ++i) {
            jwt.idp_params.push_back(IdpParams{"https://idp" + std::to_string(i), server_.url(paths[i]), std::nullopt});
        }
        return jwt;
    }

    // Tells two outcomes apart: a missing key is an empty result that the caller judges, while an
    // error of the lookup itself is recorded as a test failure here.
    std::optional<middleware::jwt::CachedKey> find(JwksManager& manager, const std::string& kid) {
        auto found = run_coroutine(manager.find_jwk("r", kid));
        EXPECT_TRUE(found) << found.error().message();
        return found ? *found : std::nullopt;
    }

    boost::asio::io_context idle_;  // the cleanup task is never run here; tests sweep themselves
    // A fixed start makes ages exact to the second, which the boundary tests below depend on.
    system_clock::time_point now_ = system_clock::time_point(seconds(1'700'000'000));
    KeySetServer server_;
    TestKey key_{TestKeyKind::P256};
};

TEST_F(JwksTest, KeysOfEveryProviderAreSearchedAndARepeatedUrlKeepsOneKeySet) {
    const TestKey other(TestKeyKind::Ed25519);
    server_.serve("/a", key_set({key_.jwk("a1")}));
    server_.serve("/b", key_set({other.jwk("b1")}), 404);  // the status is not judged
    auto manager = make_manager();
    ASSERT_TRUE(run_coroutine(manager->upsert_realm("r", params({"/a", "/a", "/b"}))));
    EXPECT_TRUE(*manager->contains_realm("r"));
    EXPECT_TRUE(find(*manager, "b1"));
    EXPECT_TRUE(find(*manager, "a1"));
    EXPECT_EQ(server_.hits("/a"), 2);  // every URL is downloaded; the later result replaces the earlier
}

TEST_F(JwksTest, FailedDownloadsCacheAnEmptyRealmThatRefreshesAfterTheInterval) {
    auto manager = make_manager();
    // Nothing is served at /later yet, and the call still succeeds. The realm must be recorded
    // even without keys, because an unknown realm makes find_jwk fail instead of refreshing.
    ASSERT_TRUE(run_coroutine(manager->upsert_realm("r", params({"/later"}))));
    EXPECT_TRUE(*manager->contains_realm("r"));
    server_.serve("/later", key_set({key_.jwk("k")}));

    now_ += seconds(60);  // the default interval has not passed strictly
    EXPECT_FALSE(find(*manager, "k"));
    EXPECT_EQ(server_.hits("/later"), 1);
    now_ += seconds(1);
    EXPECT_TRUE(find(*manager, "k"));  // the rotated key is found by the same lookup
    EXPECT_EQ(server_.hits("/later"), 2);
}

// The age must exceed the interval strictly. With interval 0 and an unmoved clock, 0 > 0 is false
// and the miss stays in the cache; one second later 1 > 0 holds and the miss downloads again.
TEST_F(JwksTest, ZeroIntervalRefreshesOnEveryMissOnceTheClockMoved) {
    server_.serve("/a", key_set({key_.jwk("a1")}));
    auto manager = make_manager();
    ASSERT_TRUE(run_coroutine(manager->upsert_realm("r", params({"/a"}, 0))));
    EXPECT_FALSE(find(*manager, "nope"));
    EXPECT_EQ(server_.hits("/a"), 1);
    now_ += seconds(1);
    EXPECT_FALSE(find(*manager, "nope"));
    EXPECT_EQ(server_.hits("/a"), 2);
}

TEST_F(JwksTest, UnknownRealmIsAnError) {
    auto manager = make_manager();
    auto found = run_coroutine(manager->find_jwk("ghost", "k"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "JWKS error: Realm `ghost` not found");
    // Storing keys does not create a realm: without a configuration from upsert_realm there would
    // be no URLs to refresh from.
    EXPECT_EQ(manager->set_jwks("ghost", {}).error().message(),
              "JWKS error: Realm `ghost`, is not configured for JWKS refresh");
}

TEST_F(JwksTest, ARealmIsHeldOnlyForTheProvidersItWasDownloadedFor) {
    server_.serve("/a", key_set({key_.jwk("a1")}));
    server_.serve("/b", key_set({key_.jwk("b1")}));
    auto manager = make_manager();
    EXPECT_FALSE(*manager->holds_key_sets_of("r", params({"/a"})));
    ASSERT_TRUE(run_coroutine(manager->upsert_realm("r", params({"/a"}))));
    EXPECT_TRUE(*manager->holds_key_sets_of("r", params({"/a"})));
    EXPECT_FALSE(*manager->holds_key_sets_of("r", params({"/b"})));
    // Overlap is not enough: a held realm that covers just one of two wanted providers does not
    // count, and neither does a request for no providers.
    EXPECT_FALSE(*manager->holds_key_sets_of("r", params({"/a", "/b"})));
    EXPECT_FALSE(*manager->holds_key_sets_of("r", params({})));
}

TEST_F(JwksTest, SweepKeepsRealmsRefreshedExactlyADayAgo) {
    server_.serve("/a", key_set({key_.jwk("a1")}));
    auto manager = make_manager();
    ASSERT_TRUE(run_coroutine(manager->upsert_realm("r", params({"/a"}))));
    // The sweep drops a realm once its age exceeds 86400 seconds, so 86400 stays and 86401 goes.
    // The contains_realm check in between must not renew the age.
    now_ += seconds(86400);
    ASSERT_TRUE(manager->remove_stale_entries());
    EXPECT_TRUE(*manager->contains_realm("r"));
    now_ += seconds(1);
    ASSERT_TRUE(manager->remove_stale_entries());
    EXPECT_FALSE(*manager->contains_realm("r"));
}

// One response body and the verdict expected for it. The server's URL is known only at run time,
// so error holds {} in its place.
struct BodyCase {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
};

// Adds the parameter through WithParamInterface because JwksTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class ParseJwksTest : public JwksTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ParseJwksTest, BodyRules) {
    server_.serve("/k", GetParam().body);
    auto manager = make_manager();
    const std::string url = server_.url("/k");
    auto parsed = run_coroutine(middleware::jwt::parse_jwks("r", url, *manager));
    if (GetParam().error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message();
        // The mixed body has four elements and two usable ones. The others are skipped without
        // failing the set, and the remaining keys keep their order.
        ASSERT_EQ(parsed->second.size(), 2u);
        EXPECT_EQ(parsed->second[0].jwk.kid(), "first");
        EXPECT_EQ(parsed->second[1].jwk.kid(), "second");
    } else {
        ASSERT_FALSE(parsed);
        std::string expected = GetParam().error;
        // Each non-empty error text needs its {}: without one, find returns npos and replace
        // throws std::out_of_range.
        expected.replace(expected.find("{}"), 2, url);
        EXPECT_EQ(parsed.error().message(), expected);
    }
}

// A key, an object of unknown type, a bare number and another key. Symmetric keys count as parsed
// here, although JwkVerificationKey::for_signatures refuses them.
const std::string mixed_set = R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"first"},{"kty":"XYZ"},7,)"
                              R"({"kty":"oct","k":"c2VjcmV0","kid":"second"}]})";

// Two kinds of refusal: a body without a keys member, which includes one that is no object, and a
// keys member that yields no key, whether it is an object, a string or an empty array. The names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseJwksTest,
    ::testing::Values(BodyCase{"mixed", mixed_set, ""},
                      BodyCase{"no_keys", R"({"other":[]})", "JWKS error: JSON key 'keys' not found in JWKS at {}"},
                      BodyCase{"not_object", "[1]", "JWKS error: JSON key 'keys' not found in JWKS at {}"},
                      BodyCase{"keys_object", R"({"keys":{}})", "JWKS error: No valid JWK found in JWKS at `{}`"},
                      BodyCase{"keys_string", R"({"keys":"x"})", "JWKS error: No valid JWK found in JWKS at `{}`"},
                      BodyCase{"keys_empty", R"({"keys":[]})", "JWKS error: No valid JWK found in JWKS at `{}`"}),
    [](const auto& info) { return info.param.name; });

TEST_F(JwksTest, UnreachableAndUnparsableDownloadsFailWithTheirUrl) {
    auto manager = make_manager();
    server_.serve("/text", "not json");
    auto unparsable = run_coroutine(middleware::jwt::parse_jwks("r", server_.url("/text"), *manager));
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().message().starts_with("JWKS error: failed to parse JWKS response from " +
                                                         server_.url("/text") + ": "));
    // Nothing is expected to listen on port 1, so the connection fails at once. Only the prefix is
    // compared, as the rest comes from the transport.
    auto unreachable = run_coroutine(middleware::jwt::parse_jwks("r", "http://127.0.0.1:1/k", *manager));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("JWKS error: failed to fetch JWKS from http://127.0.0.1:1/k: "));
}

// For depth 3 this gives [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Hostile bodies: deep nesting (with the TRACE lines on, which print the elements), numbers
// past the double range, and sizes at and past the bound.
TEST_F(JwksTest, HostileKeySetBodiesFailOrPassWithoutHarm) {
    vantor_logger::log_init("warn,sentrel::middleware::jwt::jwks=trace");
    // Code that recurses once per level can run out of stack at this depth, be it while parsing,
    // printing or freeing the value.
    const std::string deep = nested_arrays(100'000);
    server_.serve("/deep", R"({"keys":[)" + deep + "]}");
    server_.serve("/deep-member", R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"first","x":)" + deep +
                                      R"(},{"kty":"oct","k":"c2VjcmV0","kid":"second"}]})");
    // 1e999 is valid JSON grammar but exceeds the largest double, about 1.8e308. Unlike the plain
    // number in mixed_set, which is skipped, it fails the whole body.
    server_.serve("/huge-number", R"({"keys":[1e999]})");
    const std::string tail = R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"first"},)"
                             R"({"kty":"oct","k":"c2VjcmV0","kid":"second"}]})";
    const std::size_t limit = std::size_t{1} << 20;
    // Leading spaces are legal JSON whitespace, so both bodies hold the same keys and differ only
    // in size: 1048576 bytes here and 1048577 in the next.
    server_.serve("/at-limit", std::string(limit - tail.size(), ' ') + tail);
    server_.serve("/past-limit", std::string(limit + 1 - tail.size(), ' ') + tail);
    auto manager = make_manager();
    auto parse = [&](const std::string& path) { return run_coroutine(middleware::jwt::parse_jwks("r", server_.url(path), *manager)); };

    // The nesting is read as JSON and the element is then dropped for not being a key, so the
    // error is the one for a set without keys, not a parse failure.
    const auto deep_set = parse("/deep");
    ASSERT_FALSE(deep_set);
    EXPECT_EQ(deep_set.error().message(), "JWKS error: No valid JWK found in JWKS at `" + server_.url("/deep") + "`");
    // In /deep-member the nesting sits in an unknown member of a valid key, which must not cost
    // that key or the one after it.
    for (const char* accepted : {"/deep-member", "/at-limit"}) {
        const auto keys = parse(accepted);
        ASSERT_TRUE(keys) << accepted << ": " << keys.error().message();
        EXPECT_EQ(keys->second.size(), 2u) << accepted;
    }
    const auto huge = parse("/huge-number");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message().starts_with("JWKS error: failed to parse JWKS response from " +
                                                   server_.url("/huge-number") + ": "))
        << huge.error().message();
    const auto past = parse("/past-limit");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(),
              "JWKS error: failed to fetch JWKS from " + server_.url("/past-limit") + ": response body exceeds 1 MiB");
}

TEST_F(JwksTest, AnUnreadableProviderLeavesTheOthersKeySets) {
    server_.serve("/bad", R"({"keys":[1e999]})");
    server_.serve("/good", key_set({key_.jwk("g1")}));
    auto manager = make_manager();
    // The failure that parse_jwks reports for /bad is absorbed here; otherwise one broken provider
    // would lock out the users of all the others in the realm.
    ASSERT_TRUE(run_coroutine(manager->upsert_realm("r", params({"/bad", "/good"}))));
    EXPECT_TRUE(find(*manager, "g1"));
}

TEST_F(JwksTest, CustomProxyHeaderWithControlCharactersIsRefused) {
    // A line feed inside a header value would end the header and start another one.
    config::ProxyParams proxy{.url = boost::urls::url("http://127.0.0.1:1"),
                                          .basic_auth_username = std::nullopt,
                                          .basic_auth_password = std::nullopt,
                                          .custom_auth_header = "Bearer a\nb",
                                          .exclusion_list = {}};
    auto manager = JwksManager::create(testing::pools().identity_provider_downloads, proxy, loopback_networks(), idle_.get_executor());
    // The manager is created without complaint and the refusal appears at the download. A proxy on
    // port 1 would hardly answer either, so the prefix is what shows that the header was the
    // cause.
    auto parsed = run_coroutine(middleware::jwt::parse_jwks("r", "https://idp.example/keys", *manager));
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with("JWKS error: failed to set custom HTTP auth header for JWKS fetch: "));
}

}  // namespace
}  // namespace sentrel::testing
