// Kubernetes role administration: the jwks_url rules, defaults, replacement and read-back.

#include <gtest/gtest.h>

#include "unit/server/endpoints/handler_fixture.hpp"
#include "server/endpoints/key_set_urls.hpp"
#include "server/endpoints/kubernetes_endpoints.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
namespace ep = server::endpoints;
using nlohmann::json;
using testing::json_of;
using testing::named;
using testing::take;

TEST(JwksUrl, SchemeMustBeLowerCaseHttps) {
    for (const char* url : {"http://example.com/jwks", "HTTPS://example.com/jwks", "example.com"}) {
        const auto checked = ep::check_jwks_url(url, {});
        // ASSERT ends the test here if the URL passed, since there would be no error to read
        // below. It can be used because this body is no coroutine.
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error().message(), "Bad Request: jwks_url must use the https:// scheme") << url;
    }
}

TEST(JwksUrl, PrivateLoopbackAndUnspecifiedLiteralsAreRefused) {
    for (const char* url :
         {"https://10.1.2.3/keys", "https://10.1.2.3:6443/keys", "https://172.31.255.255/", "https://192.168.0.10",
          "https://169.254.169.254/latest", "https://0.0.0.0/", "https://127.0.0.1/", "https://[::1]:6443/keys",
          "https://[::]/", "https://[fd00::1]/", "https://[fc12::5]/", "https://https://127.0.0.1/",
          "https://user:pw@10.0.0.5/keys", "https://a@b@10.0.0.5/", "https://192.168.1.1?x=1", "https://10.0.0.1#frag",
          "https://[::ffff:127.0.0.1]/", "https://[::ffff:10.0.0.1]:443/", "https://[::127.0.0.1]/",
          "https://[::192.168.1.1]/", "https://[fe80::1]/", "https://100.64.0.1/", "https://224.0.0.1/",
          "https://[ff02::1]/", "https://0.0.0.1/", "https://[2001:db8::1]/keys", "https://[64:ff9b::a9fe:a9fe]/"}) {
        const auto checked = ep::check_jwks_url(url, {});
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error().message(),
                  "Bad Request: jwks_url must not point to a private or loopback IP address")
            << url;
    }
}

TEST(JwksUrl, PublicLiteralsListedNetworksAndHostNamesPass) {
    for (const char* url :
         {"https://172.15.0.1/", "https://172.32.0.1/", "https://1.0.0.1/", "https://100.128.0.1/", "https://8.8.8.8:443/",
          "https://[2001:4860:4860::8888]/keys", "https://[::ffff:8.8.8.8]/", "https://localhost/keys",
          "https://kubernetes.default.svc/openid/v1/jwks", "https://010.0.0.1/"}) {
        EXPECT_TRUE(ep::check_jwks_url(url, {})) << url;
    }
    // A listed network is allowed whatever it is, in every form of its addresses; https stays.
    const std::vector<std::string> listed{"10.0.0.0/8", "fe80::/10"};
    // Parsing gives a result that is dereferenced directly, so the listed texts have to be valid
    // networks.
    const auto allowed = *base::IpNetworks::parse(listed);
    for (const char* url : {"https://10.1.2.3/keys", "https://[::ffff:10.0.0.1]/", "https://[fe80::1%25eth0]/"}) {
        EXPECT_TRUE(ep::check_jwks_url(url, allowed)) << url;
    }
    // Listing networks opens only those: loopback is not in the list and stays refused. The next
    // line shows that a listed address still needs https.
    EXPECT_FALSE(ep::check_jwks_url("https://127.0.0.1/", allowed));
    EXPECT_FALSE(ep::check_jwks_url("http://10.1.2.3/keys", allowed));
}

// In the first URL the colon inside "user:pw" must not be taken for the port separator: what
// follows the "@" is "host.example:6443", and the port is then cut off. An IPv6 host loses its
// brackets, and its inner colons are kept.
TEST(JwksUrl, HostIsTakenAfterUserInformationAndBeforePortAndPath) {
    EXPECT_EQ(ep::jwks_url_host("https://user:pw@host.example:6443/path?q#f"), "host.example");
    EXPECT_EQ(ep::jwks_url_host("https://[fd00::1]:443/x"), "fd00::1");
    EXPECT_EQ(ep::jwks_url_host("https://host.example"), "host.example");
}

using Roles = ep::KubernetesEndpoints;

// Calls the role handlers directly, without routing, so the tests set just what a handler reads:
// path parameters, body, query and the administrator.
class K8sRoleTest : public testing::HandlerTest {
protected:
    // Built anew on each call, because database() has something to refer to only while with_app()
    // runs.
    Roles roles() const { return {database(), key_set_networks_}; }
    // Acts as a super administrator, since request() puts one in. Await it in the same expression,
    // as the name and body are held by reference.
    asio::awaitable<http::Response> create(const std::string& name, const std::string& body) {
        auto call = request(named(name), body);
        co_return co_await serve(roles(), &Roles::create_role, call);
    }
    // Sends no body, so request() sets no Content-Type either.
    asio::awaitable<http::Response> read(const std::string& name) {
        auto call = request(named(name));
        co_return co_await serve(roles(), &Roles::get_role, call);
    }
};

// Only the URL is given, with an explicit null issuer. The answer is compared as text, so the
// order of its keys is part of the expectation as well as the defaults: wildcard bindings, 3600
// seconds and no audiences.
TEST_F(K8sRoleTest, DefaultsReadBackWithWildcardBindingsAndNullIssuer) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_EQ((co_await create("ci", R"({"jwks_url":"https://k8s.example/jwks","expected_issuer":null})")).status, 204U);
        EXPECT_EQ((co_await read("ci")).body,
                  R"({"data":{"jwks_url":"https://k8s.example/jwks","bound_service_account_names":["*"],)"
                  R"("bound_service_account_namespaces":["*"],"token_ttl":3600,"expected_issuer":null,)"
                  R"("bound_audiences":[]}})");
        // The store keeps the lists as JSON text, so the defaults are written out when the role is
        // created and not just filled in on reading.
        const auto stored = take(co_await store.get_k8s_role("ci"));
        EXPECT_EQ(stored->bound_sa_names, R"(["*"])");
        EXPECT_EQ(stored->bound_audiences, "[]");
    });
}

// The second body leaves out the names and audiences. They must return to their defaults, ["x"] to
// ["*"] and ["aud"] to [], instead of surviving from the first create.
TEST_F(K8sRoleTest, SecondCreateReplacesEverySetting) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        co_await create("ci", R"({"jwks_url":"https://a.example/jwks","bound_service_account_names":["x"],)"
                              R"("expected_issuer":"iss-a","bound_audiences":["aud"]})");
        EXPECT_EQ((co_await create("ci", R"({"jwks_url":"https://b.example/jwks",)"
                                         R"("bound_service_account_namespaces":["team"],"token_ttl":0,)"
                                         R"("expected_issuer":""})"))
                      .status,
                  204U);
        EXPECT_EQ((co_await read("ci")).body,
                  R"({"data":{"jwks_url":"https://b.example/jwks","bound_service_account_names":["*"],)"
                  R"("bound_service_account_namespaces":["team"],"token_ttl":0,"expected_issuer":"",)"
                  R"("bound_audiences":[]}})");
    });
}

// The first two bodies break two rules at once, and the message shows which is checked first:
// scheme, then address, then token_ttl. The third has only the negative lifetime left.
TEST_F(K8sRoleTest, RefusalsComeInOrderAndStoreNothing) {
    struct Case {
        const char* body;
        const char* message;
    };
    const std::vector<Case> cases{
        {R"({"jwks_url":"http://k8s.example/jwks","token_ttl":-1})", "Bad Request: jwks_url must use the https:// scheme"},
        {R"({"jwks_url":"https://10.0.0.1/jwks","token_ttl":-1})",
         "Bad Request: jwks_url must not point to a private or loopback IP address"},
        {R"({"jwks_url":"https://k8s.example/jwks","token_ttl":-1})",
         "Bad Request: token_ttl must be >= 0 (0 = non-expiring)"},
    };
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        for (const Case& c : cases) {
            const http::Response answer = co_await create("ci", c.body);
            EXPECT_EQ(answer.status, 400U) << c.body;
            // Parsing the body removes the JSON quoting, so the messages in the table can be plain
            // text.
            EXPECT_EQ(json_of(answer).get<std::string>(), c.message) << c.body;
        }
        // Checked after all three refusals: a role written before its checks were finished would
        // show up here.
        EXPECT_FALSE(take(co_await store.get_k8s_role("ci")).has_value());
        // A body without jwks_url is refused too, as there is no default for it.
        auto no_url = request(named("ci"), "{}");
        EXPECT_EQ((co_await serve(roles(), &Roles::create_role, no_url)).status, 400U);
    });
}

// Reading an absent role answers 400, not 404. Deleting it answers 204 as for an existing one, so
// a repeated delete does no harm.
TEST_F(K8sRoleTest, AbsentRoleReadIsABadRequestAndItsDeleteSucceeds) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        const http::Response absent = co_await read("ghost");
        EXPECT_EQ(absent.status, 400U);
        EXPECT_EQ(absent.body, R"("Bad Request: role 'ghost' not found")");
        auto remove = request(named("ghost"));
        EXPECT_EQ((co_await serve(roles(), &Roles::delete_role, remove)).status, 204U);
    });
}

// Two lists are damaged: the namespaces are not JSON, and the audiences hold a number. The error
// names the namespaces, so reading stops at that column before it reports the audiences.
TEST_F(K8sRoleTest, CorruptStoredListIsNamedInTheError) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        const database::K8sRole corrupt{.name = "ci",
                              .jwks_url = "https://k8s.example/jwks",
                              .bound_sa_names = R"(["*"])",
                              .bound_sa_namespaces = "not json",
                              .token_ttl_secs = 60,
                              .expected_issuer = std::nullopt,
                              .bound_audiences = "[1]"};
        // Written through the store directly, which takes the lists as plain text and does not
        // check them.
        take(co_await store.create_k8s_role(corrupt));
        const http::Response answer = co_await read("ci");
        EXPECT_EQ(answer.status, 500U);
        EXPECT_EQ(answer.body, R"("role has corrupt bound_sa_namespaces data")");
    });
}

// With no roles the answer has an empty list, not an error.
TEST_F(K8sRoleTest, ListingAndDeletion) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        auto empty = request();
        EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, empty)).body, R"({"data":{"keys":[]}})");
        // Created in reverse alphabetical order, so the listing below shows sorting by name and
        // not order of creation.
        co_await create("zeta", R"({"jwks_url":"https://k8s.example/jwks"})");
        co_await create("alpha", R"({"jwks_url":"https://k8s.example/jwks"})");
        auto listed = request();
        // The query makes no difference to the handler's answer: the other listings here go
        // without it.
        listed.query = "list=true";
        EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, listed)).body, R"({"data":{"keys":["alpha","zeta"]}})");
        auto remove = request(named("zeta"));
        EXPECT_EQ((co_await serve(roles(), &Roles::delete_role, remove)).status, 204U);
        auto after = request();
        EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, after)).body, R"({"data":{"keys":["alpha"]}})");
    });
}

// All four handlers must refuse an administrator of an ordinary realm, reading and listing
// included.
TEST_F(K8sRoleTest, OnlySuperAdministratorsManageRoles) {
    const auto realm_admin = testing::admin_of({"r1"});
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        co_await create("ci", R"({"jwks_url":"https://k8s.example/jwks"})");
        const Roles group{store, key_set_networks_};
        // One request shape serves all four. Its body is valid for a create, so only the caller's
        // authority can be the reason for a refusal.
        for (const auto& handler : testing::handlers_of(group, &Roles::create_role, &Roles::get_role,
                                                        &Roles::delete_role, &Roles::list_roles)) {
            auto call = request(named("ci"), R"({"jwks_url":"https://other.example/jwks"})");
            // Takes the place of the super administrator that request() inserted, as the 403 below
            // confirms.
            call.extensions.insert(realm_admin);
            const http::Response answer = co_await handler(call);
            EXPECT_EQ(answer.status, 403U);
            EXPECT_EQ(answer.body, R"("Forbidden: Only super admins can manage machine roles")");
        }
        // The role still has its first URL, so neither the create nor the delete took effect
        // before refusing.
        EXPECT_EQ(take(co_await store.get_k8s_role("ci"))->jwks_url, "https://k8s.example/jwks");
    });
}

}  // namespace
}  // namespace sentrel
