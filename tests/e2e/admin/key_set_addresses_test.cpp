// Where an identity provider's key set may be downloaded from, end to end: a realm
// administrator cannot name an address inside the server's network, nor a name that resolves
// to one, unless the operator lists its network.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"
#include "support/key_set_server.hpp"

namespace sentrel::testing {
namespace {

using nlohmann::json;

json realm_with_provider(const std::string& jwks_uri) {
    return {{"id", "shop"},
            {"auth_params",
             {{"jwt_params", {{"idp_params", {{{"jwt_issuer_uri", "https://idp.example"}, {"jwks_uri", jwks_uri}}}}}}}},
            {"session_max_age_seconds", 3600},
            {"session_max_stale_age_seconds", 900}};
}

// A bearer login to realm "shop", which downloads its key sets first.
HttpReply bearer_login(const SqliteServer& server) {
    return server.request("POST", "/login?realm=shop", {"-H", "Authorization: Bearer eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ.e30.c2ln"},
                          json::object());
}

class KeySetAddresses : public AdminServerTest {};

TEST_F(KeySetAddresses, RealmAdministratorsCannotPointDownloadsInside) {
    const std::string cookie = add_realm_admin("shopkeeper", {"shop"}, "shopkeeper-pw");
    struct Refused {
        std::string uri;
        std::string reason;
    };
    for (const Refused& refused : {Refused{"http://127.0.0.1:18080/jwks.json", "plain http outside key_set_allowed_networks"},
                                   {"https://169.254.169.254/latest/keys", "link-local"},
                                   {"https://[::ffff:10.0.0.1]/keys", "private"},
                                   {"https://127.1:8443/keys", "loopback"},
                                   {"https://[::]/keys", "unspecified"},
                                   {"https://100.64.1.1/keys", "shared"},
                                   {"http://idp.example/keys", "plain http outside key_set_allowed_networks"}}) {
        const auto answer = server.call(cookie, "PUT", "/admins/realms/shop", realm_with_provider(refused.uri));
        EXPECT_EQ(answer.status, 400) << refused.uri;
        EXPECT_EQ(json::parse(answer.body), "Bad Request: key-set URL '" + refused.uri + "' is not allowed: " + refused.reason);
    }

    // A name is taken, and every address it resolves to is judged when the download connects.
    KeySetServer keys;
    keys.serve("/keys", R"({"keys":[]})");
    const std::string by_name = "https://localhost:" + keys.url("/keys").substr(keys.url("/keys").rfind(':') + 1);
    ASSERT_EQ(server.call(cookie, "PUT", "/admins/realms/shop", realm_with_provider(by_name)).status, 200);
    EXPECT_EQ(bearer_login(server).status, 401);
    EXPECT_TRUE(server.process().wait_for_stdout("is not allowed: loopback"));
    EXPECT_EQ(keys.hits("/keys"), 0);
}

TEST(KeySetAddressesListed, AListedNetworkIsReached) {
    SqliteServer server({.root_keys = std::string(unlimited_logins) + "key_set_allowed_networks = [\"127.0.0.0/8\"]\n",
                         .log_level = "info",
                         .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", "initial admin"}}});
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const std::string admin = server.login("_", "admin", "initial admin");
    KeySetServer keys;
    keys.serve("/keys", R"({"keys":[]})");
    const std::string url = keys.url("/keys");
    const std::string by_name = "http://localhost:" + url.substr(url.rfind(':') + 1);
    ASSERT_EQ(server.call(admin, "POST", "/admins/realms", realm_with_provider(by_name)).status, 201);
    EXPECT_EQ(bearer_login(server).status, 401);
    EXPECT_GE(keys.hits("/keys"), 1);
}

// Forms that embed an inside IPv4 address (NAT64, 6to4, SIIT) or name reserved space: refused
// when a realm names them, and when a listed server redirects the download to them.
TEST(KeySetAddressesListed, EmbeddedAndReservedFormsAreRefusedAtWriteAndAtConnect) {
    SqliteServer server({.root_keys = std::string(unlimited_logins) + "key_set_allowed_networks = [\"127.0.0.1/32\"]\n",
                         .log_level = "info",
                         .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", "initial admin"}}});
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const std::string admin = server.login("_", "admin", "initial admin");
    struct Form {
        std::string host;     // as the URL writes it
        std::string address;  // as the log writes it
        std::string reason;
    };
    const Form forms[] = {
        {"[64:ff9b::7f00:1]", "64:ff9b::7f00:1", "loopback"},
        {"[64:ff9b::a9fe:a9fe]", "64:ff9b::a9fe:a9fe", "link-local"},
        {"[2002:7f00:1::]", "2002:7f00:1::", "loopback"},
        {"[::ffff:0:7f00:1]", "::ffff:0:7f00:1", "loopback"},
        {"0.1.2.3", "0.1.2.3", "reserved"},
        {"240.0.0.1", "240.0.0.1", "reserved"},
        {"198.18.0.1", "198.18.0.1", "reserved"},
        {"[fec0::1]", "fec0::1", "reserved"},
    };
    KeySetServer hops;
    json providers = json::array();
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        const std::string target = "https://" + forms[i].host + "/keys";
        const auto refused = server.call(admin, "POST", "/admins/realms", realm_with_provider(target));
        EXPECT_EQ(refused.status, 400) << target;
        EXPECT_EQ(json::parse(refused.body), "Bad Request: key-set URL '" + target + "' is not allowed: " + forms[i].reason);
        const std::string hop = "/hop" + std::to_string(i);
        hops.redirect(hop, target);
        providers.push_back({{"jwt_issuer_uri", "https://idp.example"}, {"jwks_uri", hops.url(hop)}});
    }
    json realm = realm_with_provider("");
    realm["auth_params"]["jwt_params"]["idp_params"] = providers;
    ASSERT_EQ(server.call(admin, "POST", "/admins/realms", realm).status, 201);
    EXPECT_EQ(bearer_login(server).status, 401);
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        EXPECT_TRUE(server.process().wait_for_stdout("failed to fetch JWKS from " + hops.url("/hop" + std::to_string(i)) +
                                                     ": connecting to " + forms[i].address +
                                                     " is not allowed: " + forms[i].reason))
            << forms[i].host;
        EXPECT_EQ(hops.hits("/hop" + std::to_string(i)), 1) << forms[i].host;
    }
}

}  // namespace
}  // namespace sentrel::testing
