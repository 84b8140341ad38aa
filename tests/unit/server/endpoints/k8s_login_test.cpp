// The Kubernetes login handler with a real store and a key set served on loopback: the issued
// token, the role's bindings, every refusal and every failed download.

#include <cstdlib>

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "unit/server/endpoints/handler_fixture.hpp"
#include "server/endpoints/kubernetes_login.hpp"
#include "support/key_set_server.hpp"
#include "support/loopback_networks.hpp"
#include "support/process_pools_environment.hpp"
#include "support/test_tokens.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::json_of;
using testing::take;

// A JSON string, so the quotes belong to the text: the tests compare it with the raw answer body.
// Every refusal shares it, which keeps the answer from telling which check failed.
constexpr const char* refused = R"("Forbidden: invalid Kubernetes login credentials")";
// Also a quoted JSON string. It points to the server logs and leaves out the cause, so a 404, a
// malformed key set and a refused connection read alike to the caller.
constexpr const char* download_failed = R"("JWKS fetch failed; check server logs")";

// Claims of a token that is valid for ten more minutes. There is no "aud", which the roles of
// role() accept because their audience list is empty, and they expect no particular issuer either.
json claims_of(const std::string& sub) {
    return {{"sub", sub}, {"iss", "https://kubernetes.default.svc"}, {"exp", testing::now_seconds() + 600}};
}

// Goes through the JSON library so that quotes or backslashes in a role name or token are escaped.
// Malformed bodies are therefore passed to login() as plain text instead.
std::string login_body(const std::string& role_name, const std::string& jwt) {
    return json{{"role", role_name}, {"jwt", jwt}}.dump();
}

// GoogleTest builds a new fixture object for each test, so the signing key, the key server and its
// hit counters start afresh. Tests can thus compare hits() with absolute numbers.
class K8sLoginTest : public testing::HandlerTest {
protected:
    // Runs before the test body and so before with_app(). The base fixture lists no networks;
    // loopback is listed here because login() hands key_set_networks_ to the handler and the key
    // server lives on loopback.
    void SetUp() override {
        // Loopback downloads must not wander off to a proxy of the environment.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        // Published under the name "sa", the same one token_for() signs with, so that the token's
        // key can be found in the set.
        keys_.serve("/keys", testing::key_set({signer_.jwk("sa")}));
        key_set_networks_ = testing::loopback_networks();
    }

    // A role downloading its key set from `path` of the loopback server (which role
    // administration would refuse, being plain HTTP on loopback).
    database::K8sRole role(const std::string& name, const std::string& path = "/keys") const {
        // The bindings admit any service account of any namespace, with no issuer or audience
        // demanded. A test then narrows or corrupts just the field it is about, and a refusal can
        // be traced to that field.
        return database::K8sRole{.name = name,
                       .jwks_url = keys_.url(path),
                       .bound_sa_names = R"(["*"])",
                       .bound_sa_namespaces = R"(["*"])",
                       .token_ttl_secs = 600,
                       .expected_issuer = std::nullopt,
                       .bound_audiences = "[]"};
    }

    // Signed with the key that /keys serves. A role whose path is another one sees this token
    // checked against that other key set.
    std::string token_for(const std::string& sub) const { return signer_.sign("RS256", claims_of(sub), "sa"); }

    // Sends a raw body to the handler. Call it only inside with_app(), since database()
    // dereferences a pointer that is null outside. Await the result in the same expression: the
    // coroutine keeps a reference to `body`, which is often a temporary of the caller.
    asio::awaitable<http::Response> login(const std::string& body) {
        auto call = request({}, body);
        call.method = "POST";
        // request() put in a super administrator. An empty map removes it, so the tests show that
        // logging in needs no earlier identity.
        call.extensions = http::TypeMap{};
        co_return co_await serve(server::endpoints::KubernetesLogin{database(), database(), key_set_networks_,
                                                                           testing::pools().kubernetes_downloads, 0},
                                &server::endpoints::KubernetesLogin::login, call);
    }
    // Shorthand for a well-formed body. The temporary text lives until the co_await finishes,
    // which is as long as the inner coroutine refers to it.
    asio::awaitable<http::Response> login(const std::string& role_name, const std::string& jwt) {
        co_return co_await login(login_body(role_name, jwt));
    }

    // A key pair of its own per fixture, so another RSA TestKey yields signatures that this public
    // key does not verify.
    testing::TestKey signer_{testing::TestKeyKind::Rsa};
    testing::KeySetServer keys_;
};

// Two roles cover both kinds of lifetime: "ci" issues for 600 seconds, "forever" has a lifetime of
// 0. The answer and the stored record are checked separately, because the client sees only the
// former.
TEST_F(K8sLoginTest, IssuesAnUnprivilegedRenewableTokenForTheServiceAccount) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        database::K8sRole lasting = role("ci");
        lasting.bound_sa_names = R"(["builder"])";
        lasting.bound_sa_namespaces = R"(["team"])";
        take(co_await store.create_k8s_role(lasting));
        database::K8sRole endless = role("forever");
        endless.token_ttl_secs = 0;
        take(co_await store.create_k8s_role(endless));

        // The subject splits into namespace "team" and name "builder". They come back as separate
        // metadata fields, and the stored entity joins them as "team/builder".
        const http::Response answer = co_await login("ci", token_for("system:serviceaccount:team:builder"));
        EXPECT_EQ(answer.status, 200U) << answer.body;
        // EXPECT with a co_return stands in for ASSERT, whose plain `return` does not compile in a
        // coroutine. Without the early exit, the lines below would look for "auth" in an error
        // body.
        if (answer.status != 200U) co_return;
        const json auth = json_of(answer)["auth"];
        const std::string token = auth["client_token"].get<std::string>();
        EXPECT_TRUE(token.starts_with("snt."));
        EXPECT_EQ(auth["renewable"], true);
        EXPECT_EQ(auth["lease_duration"], 600);
        // A Kubernetes login grants no policies by itself; the stored record must agree with the
        // answer on this.
        EXPECT_EQ(auth["policies"], json::array());
        EXPECT_EQ(auth["metadata"],
                  json({{"role", "ci"}, {"service_account_name", "builder"}, {"service_account_namespace", "team"}}));
        // The store is asked by the SHA-256 of the token text, not by the token itself.
        const database::AppToken stored = *take(co_await store.lookup_app_token(crypto::sha256(token)));
        EXPECT_EQ(stored.entity, "team/builder");
        EXPECT_TRUE(stored.policies.empty());
        EXPECT_TRUE(stored.renewable);
        // Tied to the record's own creation time rather than to a clock read here, so a slow run
        // cannot shift the result.
        EXPECT_EQ(stored.expiry, stored.created_at + 600);

        // This role kept the wildcard bindings, so the same subject is admitted. A lifetime of 0
        // must appear as lease_duration 0 and as expiry 0, not as creation time plus 0, which
        // would be a token already expired.
        const http::Response never = co_await login("forever", token_for("system:serviceaccount:team:builder"));
        EXPECT_EQ(never.status, 200U) << never.body;
        if (never.status != 200U) co_return;
        EXPECT_EQ(json_of(never)["auth"]["lease_duration"], 0);
        const std::string endless_token = json_of(never)["auth"]["client_token"].get<std::string>();
        EXPECT_EQ(take(co_await store.lookup_app_token(crypto::sha256(endless_token)))->expiry, 0);
        // Key sets are never cached.
        EXPECT_EQ(keys_.hits("/keys"), 2);
    });
}

// Both lists must admit the subject. Entries match whole names, case included, and only a lone "*"
// is a wildcard: "build*" does not admit "builder", nor does "te" admit "team". The subject itself
// must have the exact prefix and just two parts after it, so a trailing ":extra" is refused even
// under wildcards.
TEST_F(K8sLoginTest, OnlyBoundServiceAccountsAndNamespacesLogIn) {
    const struct {
        const char* names;
        const char* namespaces;
        const char* sub;
        bool admitted;
    } cases[] = {
        {R"(["*"])", R"(["team"])", "system:serviceaccount:team:anyone", true},
        {R"(["*"])", R"(["team"])", "system:serviceaccount:other:builder", false},
        {R"(["deployer","builder"])", R"(["*"])", "system:serviceaccount:x:builder", true},
        {R"(["builder"])", R"(["*"])", "system:serviceaccount:team:Builder", false},
        {R"(["build*"])", R"(["*"])", "system:serviceaccount:team:builder", false},
        {R"(["*"])", R"(["te"])", "system:serviceaccount:team:builder", false},
        {R"(["*"])", R"(["*"])", "system:serviceaccounts:team:builder", false},
        {R"(["*"])", R"(["*"])", "system:serviceaccount:team:builder:extra", false},
    };
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            database::K8sRole bound = role("ci");
            bound.bound_sa_names = c.names;
            bound.bound_sa_namespaces = c.namespaces;
            // Each round stores "ci" again, replacing the bindings of the round before.
            take(co_await store.create_k8s_role(bound));
            // The token is properly signed and unexpired in every case, which leaves the bindings
            // or the subject's form as the reason for a refusal.
            const http::Response answer = co_await login("ci", token_for(c.sub));
            EXPECT_EQ(answer.status, c.admitted ? 200U : 403U) << c.names << " " << c.namespaces << " " << c.sub;
            if (!c.admitted) {
                EXPECT_EQ(answer.body, refused);
            }
        }
    });
}

// Each case fails at a different point, yet status and body must be identical, and no token may be
// stored on the way.
TEST_F(K8sLoginTest, RefusedCredentialsAllGetTheSameAnswerAndStoreNothing) {
    // The shared key is published in a key set and also signs the token, so the signature itself
    // would match. The refusal shows that a symmetric key from a key set is not accepted.
    const testing::TestKey hmac(testing::TestKeyKind::Hmac);
    // Signs under the same key name "sa" as the published key, so a matching name must not be
    // enough without a matching signature.
    const testing::TestKey stranger(testing::TestKeyKind::Rsa);
    keys_.serve("/with-secret", testing::key_set({hmac.jwk("sa")}));
    const std::string builder = "system:serviceaccount:team:builder";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"shared-secret", hmac.sign("HS256", claims_of(builder), "sa")},
        {"ci", stranger.sign("RS256", claims_of(builder), "sa")},
        {"ci", signer_.sign("RS256", json{{"sub", builder}})},                      // no "exp"
        {"ci", signer_.sign("RS256", json{{"exp", testing::now_seconds() + 600}})},  // no "sub"
        {"ci", "not-a-token"},
    };
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_k8s_role(role("ci")));
        take(co_await store.create_k8s_role(role("shared-secret", "/with-secret")));
        for (const auto& [role_name, jwt] : cases) {
            const http::Response answer = co_await login(role_name, jwt);
            EXPECT_EQ(answer.status, 403U) << role_name << " " << jwt;
            EXPECT_EQ(answer.body, refused);
        }
        // Earlier cases have already downloaded from /keys, so the count is taken now and compared
        // after the next login.
        const int downloads = keys_.hits("/keys");
        // The token would be good for "ci"; only the role is unknown. The answer must not reveal
        // that.
        const http::Response unknown = co_await login("ghost", token_for(builder));
        EXPECT_EQ(unknown.status, 403U);
        EXPECT_EQ(unknown.body, refused);
        EXPECT_EQ(keys_.hits("/keys"), downloads);  // an unknown role downloads nothing
    });
    // Read after with_app() has returned and released its store, so it covers all the logins
    // above, the one for the unknown role included.
    EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_tokens"), 0);
}

// Covers text that is not JSON, a missing "jwt" and a "jwt" of the wrong type. The role exists and
// its key set is being served, so zero hits prove that the body is read before any download
// starts.
TEST_F(K8sLoginTest, AnUnreadableBodyIsABadRequest) {
    const std::vector<std::string> bodies{"not json", R"({"role":"ci"})", R"({"role":"ci","jwt":7})"};
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_k8s_role(role("ci")));
        for (const std::string& body : bodies) {
            const http::Response answer = co_await login(body);
            EXPECT_EQ(answer.status, 400U) << body;
            // Only the beginning is fixed, as the rest describes the particular problem. The
            // opening quote is part of the JSON string.
            EXPECT_TRUE(answer.body.starts_with(R"("Bad Request: invalid Kubernetes login body: )")) << answer.body;
        }
        EXPECT_EQ(keys_.hits("/keys"), 0);
    });
}

// Covers bad statuses, bodies that are no key set, a redirect, a loopback port where the test
// serves nothing and a text that is no URL. All must give the same 500, since the fault is not the
// caller's.
TEST_F(K8sLoginTest, AFailedDownloadIsAServerErrorBeforeTheTokenIsLookedAt) {
    keys_.serve("/missing", "", 404);
    // The body is a perfectly usable key set, so only the 503 status can make this download fail.
    keys_.serve("/broken", testing::key_set({signer_.jwk("sa")}), 503);
    keys_.serve("/list", "[[]]");
    keys_.serve("/no-keys", "{}");
    keys_.serve("/text", "keys");
    // Leads to a valid key set: following it would turn the 500 into a refusal of the token.
    keys_.redirect("/moved", keys_.url("/keys"));
    const std::vector<std::string> urls{keys_.url("/missing"), keys_.url("/broken"), keys_.url("/list"),
                                        keys_.url("/no-keys"),  keys_.url("/text"),   keys_.url("/moved"),
                                        "http://127.0.0.1:1/keys", "not a url"};
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        for (const std::string& url : urls) {
            database::K8sRole unreachable = role("ci");
            unreachable.jwks_url = url;
            take(co_await store.create_k8s_role(unreachable));
            // The token is unusable too: the download still decides the answer.
            const http::Response answer = co_await login("ci", "not-a-token");
            EXPECT_EQ(answer.status, 500U) << url;
            EXPECT_EQ(answer.body, download_failed) << url;
        }
        // One hit shows that the redirect was really received, so the zero on the next line means
        // it was not followed.
        EXPECT_EQ(keys_.hits("/moved"), 1);
        EXPECT_EQ(keys_.hits("/keys"), 0);  // redirects are not followed
    });
}

// A damaged role record answers 500 and names its column, unlike a credential refusal. The token
// is good and the other two lists stay intact, so the corrupt column alone decides.
TEST_F(K8sLoginTest, CorruptStoredListsAreServerErrors) {
    const struct {
        // A pointer to member lets one loop damage a different column in each round.
        std::string database::K8sRole::*column;
        const char* message;
    } cases[] = {
        {&database::K8sRole::bound_audiences, R"("role has corrupt bound_audiences data")"},
        {&database::K8sRole::bound_sa_names, R"("role has corrupt bound_sa_names data")"},
        {&database::K8sRole::bound_sa_namespaces, R"("role has corrupt bound_sa_namespaces data")"},
    };
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            database::K8sRole corrupt = role("ci");
            // Reads as corrupt.*(c.column), because "." binds tighter than ".*". The value is
            // valid JSON but an object, so parsing alone would not catch it.
            corrupt.*c.column = R"({"not":"a list"})";
            take(co_await store.create_k8s_role(corrupt));
            const http::Response answer = co_await login("ci", token_for("system:serviceaccount:team:builder"));
            EXPECT_EQ(answer.status, 500U);
            EXPECT_EQ(answer.body, c.message);
        }
    });
}

}  // namespace
}  // namespace sentrel
