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

}  // namespace
}  // namespace sentrel::testing
