// Administrator records are answered without their TOTP seed, and a record read and written
// back keeps its second factor; TOTP enrolment of a record that has no login says what is missing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

class TotpSeeds : public AdminServerTest {};

TEST_F(TotpSeeds, AdministratorRecordsNeverCarryTheirTotpSeed) {
    const std::string ra = add_realm_admin("ra", {"r1"}, "ra-pw");
    // tina, an administrator of r1 that ra manages, and rex, of no realm, that the super
    // administrator manages; each with a login of "_" and a second factor.
    ASSERT_EQ(server.call(ra, "POST", "/admins", json{{"id", "tina"}, {"realms", {"r1"}}}).status, 201);
    ASSERT_EQ(as_super("POST", "/admins", json{{"id", "rex"}, {"realms", json::array()}}).status, 201);
    struct Managed {
        std::string manager;
        std::string id;
        std::string realms_json;
        // The realm whose TOTP settings the manager manages.
        std::string totp_realm;
        std::string secret{};
    };
    std::vector<Managed> records = {{ra, "tina", R"(["r1"])", "r1"}, {super_cookie, "rex", "[]", "_"}};
    for (Managed& record : records) {
        ASSERT_EQ(as_super("POST", "/realms/_/userpass",
                           sentrel::testing::credential_body(record.id, plaintext(record.id + "-pw")))
                      .status,
                  201);
        const auto generated = server.call(record.manager, "POST", "/realms/" + record.totp_realm + "/totp/generate",
                                           json{{"username", record.id}});
        ASSERT_EQ(generated.status, 200) << generated.body;
        record.secret = json::parse(generated.body)["secret_base32"];
        const auto verified = server.call(
            record.manager, "POST", "/realms/" + record.totp_realm + "/totp/verify",
            json{{"username", record.id}, {"token", totp_code_now(record.secret, record.id)}, {"secret", record.secret}});
        ASSERT_EQ(verified.status, 200) << verified.body;
    }

    const auto without_seed = [](const json& answered) {
        EXPECT_FALSE(answered.contains("totp_secret")) << answered.dump();
        EXPECT_FALSE(answered.contains("totp_auth_url")) << answered.dump();
        EXPECT_EQ(answered.value("totp_enabled", false), true) << answered.dump();
    };
    for (const Managed& record : records) {
        SCOPED_TRACE(record.id);
        const auto read = server.call(record.manager, "GET", "/admins/" + record.id);
        ASSERT_EQ(read.status, 200) << read.body;
        without_seed(json::parse(read.body));

        // The console's round trip: the record as read, written back with a change.
        json written = json::parse(read.body);
        written["realms"] = json::parse(record.realms_json);
        written["jwt"] = record.id + "@idp";
        const auto replaced = server.call(record.manager, "PUT", "/admins/" + record.id, written);
        EXPECT_EQ(replaced.status, 200) << replaced.body;
        without_seed(json::parse(replaced.body));
        // Null members keep what is stored too.
        written["totp_secret"] = nullptr;
        written["totp_enabled"] = nullptr;
        EXPECT_EQ(server.call(record.manager, "PUT", "/admins/" + record.id, written).status, 200);

        const std::string password = record.id + "-pw";
        EXPECT_EQ(server.login_reply("_", record.id, password).body, R"({"next_step":"TotpRequired","session_id":null})");
        const auto with_code = server.login_reply(
            "_", record.id, password, json{{"totp_code", totp_code_now(record.secret, record.id, 30)}}.dump());
        EXPECT_EQ(with_code.status, 200) << with_code.body;
        EXPECT_FALSE(session_cookie_value(with_code).empty());
    }
    for (const json& listed : json::parse(as_super("GET", "/admins").body)) {
        EXPECT_FALSE(listed.contains("totp_secret")) << listed.dump();
        EXPECT_FALSE(listed.contains("totp_auth_url")) << listed.dump();
    }
}

TEST_F(TotpSeeds, TotpEnrolmentOfARecordWithoutALoginSaysWhatIsMissing) {
    ASSERT_EQ(as_super("POST", "/admins/realms", sentrel::testing::realm_body("r1")).status, 201);
    ASSERT_EQ(as_super("POST", "/admins", json{{"id", "alice"}, {"realms", json::array()}}).status, 201);
    const auto generated = as_super("POST", "/realms/r1/totp/generate", json{{"username", "alice"}});
    const std::string secret = json::parse(generated.body)["secret_base32"];
    const json verify = {{"username", "alice"}, {"token", totp_code_now(secret, "alice")}, {"secret", secret}};
    expect_refusal(as_super("POST", "/realms/r1/totp/verify", verify), 400,
                   "Bad Request: Admin 'alice' has no login identity; set its userpass first");
    json nobody = verify;
    nobody["username"] = "nobody";
    nobody["token"] = totp_code_now(secret, "nobody");
    expect_refusal(as_super("POST", "/realms/r1/totp/verify", nobody), 400, "Bad Request: Admin 'nobody' not found");
    ASSERT_EQ(as_super("PUT", "/admins/alice", json{{"id", "alice"}, {"realms", json::array()}, {"userpass", "alice"}})
                  .status,
              200);
    EXPECT_EQ(as_super("POST", "/realms/r1/totp/verify", verify).status, 200);
}

}  // namespace
}  // namespace sentrel::e2e
