// Cross-origin answers carry credentials only for known origins, and the server's own origin
// is its own scheme, host and port.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

class CrossOrigin : public AdminServerTest {};

TEST_F(CrossOrigin, CrossOriginAnswersCarryCredentialsOnlyForKnownOrigins) {
    const std::string foreign = "http://127.0.0.1:1";
    const std::string basic = "Authorization: Basic YWRtaW46c3VwZXIgYWRtaW4gc2VjcmV0";  // admin:super admin secret
    const auto preflight = curl(server.process().url("/login?realm=_"),
                                {"-X", "OPTIONS", "-H", "Origin: " + foreign, "-H", "Access-Control-Request-Method: POST",
                                 "-H", "Access-Control-Request-Headers: authorization, content-type"});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), foreign);
    EXPECT_FALSE(preflight.header("Access-Control-Allow-Credentials"));
    const auto login = curl(server.process().url("/login?realm=_"),
                            {"-X", "POST", "-H", "Origin: " + foreign, "-H", basic, "-H",
                             "Content-Type: application/json", "--data-binary", "{}"});
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_FALSE(login.header("Access-Control-Allow-Credentials"));
    // A service of any origin still reads the open scopes.
    const auto version =
        curl(server.process().url("/public/version"), {"-H", "Origin: " + foreign});
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.header("Access-Control-Allow-Origin"), foreign);

    // On a plain listener an https origin is not the server's own.
    const std::string port = std::to_string(server.process().port());
    const auto spoofed = curl(server.process().url("/whoami?realm=_"),
                              {"-H", "Origin: https://127.0.0.1:" + port, "-H", "Cookie: _ea_=" + super_cookie});
    EXPECT_EQ(spoofed.status, 400) << spoofed.body;
    const auto own = curl(server.process().url("/whoami?realm=_"),
                          {"-H", "Origin: http://127.0.0.1:" + port, "-H", "Cookie: _ea_=" + super_cookie});
    EXPECT_EQ(own.status, 200) << own.body;
}

}  // namespace
}  // namespace sentrel::e2e
