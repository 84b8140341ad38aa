// The administration API end to end against the binary on SQLite: a super administrator and a
// realm administrator of r1 act on realms, administrators, credentials and TOTP enrolment,
// within and beyond their authority, and the changes show in real logins.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "database/passwords.hpp"
#include "support/admin_server.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// Runs the server's own Argon2 hashing on the test's CPU pool and waits for the result, so the
// hash carries the costs the server expects. A failed hash is thrown, which ends the test there
// instead of sending an empty hash on.
std::string preset_hash(const std::string& password) {
    auto hash = run_coroutine(database::hash_password_with_argon2(testing::pools().cpu, password));
    if (!hash) throw std::runtime_error(hash.error().message());
    return *hash;
}

// Keeps the order of the answer, so comparing the result with a vector also checks how the listing
// is sorted. The named field must be a string in each record; get throws on another type.
std::vector<std::string> field_of(const json& records, const char* name) {
    std::vector<std::string> values;
    for (const json& record : records) values.push_back(record[name].get<std::string>());
    return values;
}

// Realms r1 and r2, and the realm administrator "alice" of r1.
class AdminApi : public AdminServerTest {
protected:
    // The base set-up comes first because the calls below need its running server and super
    // administrator session. r2 is left without an administrator of its own, which is what lets
    // the super administrator manage it in the tests, while r1 answers to alice.
    void SetUp() override {
        AdminServerTest::SetUp();
        // A fatal assertion inside the base set-up returns from that function and no further, so
        // without this check the calls below would run against a server that may not be up.
        if (HasFatalFailure()) return;
        realm_cookie = add_realm_admin("alice", {"r1"}, "alice-pw");
        // A fatal failure here keeps GoogleTest from running the test body, so no test starts
        // without r2.
        ASSERT_EQ(as_super("POST", "/admins/realms", realm_body("r2")).status, 201);
    }

    // The counterpart of as_super: the same request under alice's session, so a test can put one
    // route to both callers and compare the answers.
    HttpReply as_realm_admin(const std::string& method, const std::string& path,
                             const std::optional<json>& body = std::nullopt) const {
        return server.call(realm_cookie, method, path, body);
    }
    // Gives the session cookie, or an empty string when the login is refused. The tests use that
    // emptiness to see whether a password still works.
    std::string login(const std::string& realm, const std::string& user, const std::string& password) const {
        return server.login(realm, user, password);
    }
    // Gives the whole answer instead of the cookie, for logins that stop half way. The body can
    // carry a TOTP code beside the password.
    HttpReply login_reply(const std::string& realm, const std::string& user, const std::string& password,
                          const std::string& body = "{}") const {
        return server.login_reply(realm, user, password, body);
    }

    // Alice's session, taken once in SetUp and sent with each as_realm_admin call.
    std::string realm_cookie;
};

// Follows t1 from creation to deletion beside r1, which has its own administrator. The steps build
// on each other: the listings expect t1 to exist, and the deletion at the end expects the earlier
// refusals to have left it alone.
TEST_F(AdminApi, RealmsFollowTheAdministerAndManageGrades) {
    expect_refusal(as_realm_admin("POST", "/admins/realms", realm_body("mine")), 403,
                   "Forbidden: Only super admins can create realms");
    // The refused request must not be logged as a creation; the successful one further down is
    // looked for under the same wording.
    EXPECT_EQ(server.process().stdout_text().find("is creating realm 'mine'"), std::string::npos);

    const auto created = as_super("POST", "/admins/realms", realm_body("t1"));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(created.body)["id"], "t1");
    // A second creation under a taken id is a conflict and does not overwrite the first realm.
    EXPECT_EQ(as_super("POST", "/admins/realms", realm_body("t1")).status, 409);
    EXPECT_TRUE(server.process().wait_for_stdout("create_realm: authenticated admin 'admin' is creating realm 't1'"));

    EXPECT_EQ(as_super("GET", "/admins/realms/t1").status, 200);
    expect_refusal(as_super("GET", "/admins/realms/nowhere"), 400, "Bad Request: Realm 'nowhere' not found");
    // Alice gets the same 403 for a realm that exists and for one that does not, so the answer
    // does not tell her which realms there are. The super administrator, just above, is told that
    // the realm was not found.
    for (const char* realm : {"t1", "nowhere"}) {
        expect_refusal(as_realm_admin("GET", std::string("/admins/realms/") + realm), 403,
                       "Forbidden: Admin does not have permission to retrieve this realm");
    }
    const auto own = as_realm_admin("GET", "/admins/realms/r1");
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(json::parse(own.body)["session_max_age_seconds"], 3600);

    const auto listed_by_realm_admin = as_realm_admin("GET", "/admins/realms");
    ASSERT_EQ(listed_by_realm_admin.status, 200);
    // The listing is cut down to the caller's realms: alice gets r1 alone although r2 and t1 exist
    // by now.
    EXPECT_EQ(field_of(json::parse(listed_by_realm_admin.body), "id"), std::vector<std::string>{"r1"});
    const auto listed_by_super = as_super("GET", "/admins/realms");
    // The super administrator sees r1 as well, though it may not change it. The ids are expected
    // in byte order, where "_" sorts before the lower-case letters.
    EXPECT_EQ(field_of(json::parse(listed_by_super.body), "id"), (std::vector<std::string>{"_", "r1", "r2", "t1"}));

    // The path names the realm; r1 has its own administrator, so the super administrator may
    // read it but not update it.
    const auto updated = as_realm_admin("PUT", "/admins/realms/r1", realm_body("elsewhere"));
    ASSERT_EQ(updated.status, 200) << updated.body;
    // The body said "elsewhere", and the id from the path wins. The request for that name a few
    // lines down confirms that no second realm came into being.
    EXPECT_EQ(json::parse(updated.body)["id"], "r1");
    EXPECT_TRUE(server.process().wait_for_stdout("update_realm: 'alice' is updating realm 'r1'"));
    expect_refusal(as_super("PUT", "/admins/realms/r1", realm_body("r1")), 403,
                   "Forbidden: Only administrators of realm 'r1' can update it");
    EXPECT_EQ(as_super("GET", "/admins/realms/r1").status, 200);
    // t1 has no administrator of its own, so the super administrator may update it. The same
    // request on r1 was refused just before.
    EXPECT_EQ(as_super("PUT", "/admins/realms/t1", realm_body("t1")).status, 200);
    EXPECT_EQ(as_super("GET", "/admins/realms/elsewhere").status, 400);

    expect_refusal(as_realm_admin("DELETE", "/admins/realms/t1"), 403,
                   "Forbidden: Only administrators of realm 't1' (or a super admin) can delete it");
    const auto deleted = as_super("DELETE", "/admins/realms/t1");
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(deleted.body.empty());
    // Once deleted, t1 answers like a realm that never existed: 400, as "nowhere" did above.
    EXPECT_EQ(as_super("GET", "/admins/realms/t1").status, 400);
    EXPECT_TRUE(server.process().wait_for_stdout("delete_realm: 'admin' is deleting realm 't1'"));
}

// Moves two administrators through their life: bob, who belongs to r1 from the start, and drift,
// who starts in no realm. Who may touch a record depends on its realm list at that moment, so the
// order of the steps matters.
TEST_F(AdminApi, AdministratorsFollowTheirRealms) {
    // One text covers three different refusals below: a list that reaches beyond r1, an empty list
    // from a realm administrator, and a super administrator naming a realm that already has its
    // own administrator.
    const std::string long_refusal =
        "Forbidden: Realm admins can only create admins that belong exclusively to their administered realms, and "
        "super admins can only do so for realms that have no admin of their own yet";
    expect_refusal(as_realm_admin("GET", "/admins"), 403, "Forbidden: Only super admins can list admins");
    ASSERT_EQ(as_realm_admin("POST", "/admins", json{{"id", "bob"}, {"realms", {"r1"}}}).status, 201);
    EXPECT_TRUE(server.process().wait_for_stdout("create_admin: 'alice' created admin 'bob'"));
    expect_refusal(as_realm_admin("POST", "/admins", json{{"id", "eve"}, {"realms", {"r1", "r2"}}}), 403, long_refusal);
    // An empty list is not "exclusively r1" either, so alice cannot create an administrator
    // without a realm. json::array() is spelled out because empty braces would not give an empty
    // array.
    expect_refusal(as_realm_admin("POST", "/admins", json{{"id", "eve"}, {"realms", json::array()}}), 403, long_refusal);
    expect_refusal(as_super("POST", "/admins", json{{"id", "eve"}, {"realms", {"r1"}}}), 403, long_refusal);
    // Ids are unique across all administrators. The super administrator may create one without
    // realms, and still meets a conflict with bob, whose record it is not allowed to read.
    EXPECT_EQ(as_super("POST", "/admins", json{{"id", "bob"}, {"realms", json::array()}}).status, 409);
    // drift belongs to no realm, which the listing and the realm list steps below rely on.
    ASSERT_EQ(as_super("POST", "/admins", json{{"id", "drift"}, {"realms", json::array()}}).status, 201);

    // The super administrator lists itself and the administrators of no realm, not those of r1.
    const auto listed = as_super("GET", "/admins");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(field_of(json::parse(listed.body), "id"), (std::vector<std::string>{"admin", "drift"}));

    expect_refusal(as_super("GET", "/admins/bob"), 403,
                   "Forbidden: Access denied: admin 'bob' does not belong exclusively to your administered realm(s)");
    // Parentheses around a braced list with one string make a JSON array, here ["r1"], not a plain
    // string.
    EXPECT_EQ(json::parse(as_realm_admin("GET", "/admins/bob").body)["realms"], json({"r1"}));
    // An unknown id is answered as not found even to a realm administrator, unlike an unknown
    // realm, which she is refused with a 403.
    expect_refusal(as_realm_admin("GET", "/admins/ghost"), 400, "Bad Request: Admin 'ghost' not found");

    expect_refusal(as_realm_admin("PUT", "/admins/bob", json{{"id", "bob"}, {"realms", {"r1", "r2"}}}), 403,
                   "Forbidden: Realm admins can only assign admins to realms they administer");
    // The body names another id and adds a jwt identity. The id from the path stays, the new field
    // is stored, and the reads that follow check both, including that no administrator "other" was
    // created.
    const auto replaced = as_realm_admin("PUT", "/admins/bob", json{{"id", "other"}, {"realms", {"r1"}}, {"jwt", "bob@idp"}});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(json::parse(replaced.body)["id"], "bob");
    EXPECT_EQ(json::parse(as_realm_admin("GET", "/admins/bob").body)["jwt"], "bob@idp");
    EXPECT_EQ(as_realm_admin("GET", "/admins/other").status, 400);

    // Realm lists: an administrator of no realm may be given r1, but only a super administrator
    // changes it otherwise.
    expect_refusal(as_realm_admin("PUT", "/admins/bob/realms/r2"), 403,
                   "Forbidden: Only administrators of realm 'r2' can add admins to it");
    // The realm in the path is checked on its own: bob is not in r2, so there would be nothing to
    // remove, yet alice is refused because r2 is not hers.
    expect_refusal(as_realm_admin("DELETE", "/admins/bob/realms/r2"), 403,
                   "Forbidden: Only administrators of realm 'r2' can remove admins from it");
    // Here the realm is alice's and the administrator is not. Both sides have to be within her
    // authority, or she could draw the super administrator into r1.
    expect_refusal(as_realm_admin("PUT", "/admins/admin/realms/r1"), 403,
                   "Forbidden: Cannot modify admin 'admin': it belongs to a realm you don't administer");
    // The realm list of drift goes from [] to ["r1"], stays ["r1"] when the same request is
    // repeated, and returns to [] on removal. Adding twice therefore leaves no duplicate entry.
    EXPECT_EQ(json::parse(as_realm_admin("PUT", "/admins/drift/realms/r1").body)["realms"], json({"r1"}));
    EXPECT_TRUE(server.process().wait_for_stdout("add_admin_to_realm: 'alice' added admin 'drift' to realm 'r1'"));
    EXPECT_EQ(json::parse(as_realm_admin("PUT", "/admins/drift/realms/r1").body)["realms"], json({"r1"}));
    EXPECT_EQ(json::parse(as_realm_admin("DELETE", "/admins/drift/realms/r1").body)["realms"], json::array());
    EXPECT_TRUE(server.process().wait_for_stdout("remove_admin_from_realm: 'alice' removed admin 'drift' from realm 'r1'"));
    // With the removal done, drift is in no realm again and out of alice's reach, so repeating the
    // removal is refused instead of passing as a no-op.
    expect_refusal(as_realm_admin("DELETE", "/admins/drift/realms/r1"), 403,
                   "Forbidden: Cannot modify admin 'drift': it belongs to a realm you don't administer");

    expect_refusal(as_realm_admin("DELETE", "/admins/ghost"), 400, "Bad Request: Admin 'ghost' not found");
    // Deleting an unknown administrator succeeds for the super administrator, while alice has just
    // been told that it was not found.
    EXPECT_EQ(as_super("DELETE", "/admins/ghost").status, 204);
    // Belonging to no realm does not count as belonging exclusively to r1, so alice may take drift
    // in but not delete it.
    expect_refusal(as_realm_admin("DELETE", "/admins/drift"), 403,
                   "Forbidden: Access denied: admin 'drift' does not belong exclusively to your administered realm(s)");
    // bob can be deleted by alice because the refused attempts to give him r2 left his list at
    // ["r1"].
    EXPECT_EQ(as_realm_admin("DELETE", "/admins/bob").status, 204);
    EXPECT_TRUE(server.process().wait_for_stdout("delete_admin: 'alice' is deleting admin 'bob'"));
    EXPECT_EQ(as_realm_admin("GET", "/admins/bob").status, 400);
}

// Creates u1 from a plaintext password and u2 from a ready-made hash, then reads, lists and
// deletes them. The name u9 is used for refused requests, so it must not turn up in the listing.
TEST_F(AdminApi, CredentialsWithPlaintextAndPresetPasswords) {
    const auto created = as_realm_admin("POST", "/realms/r1/userpass", credential_body("u1", plaintext("first-pw")));
    ASSERT_EQ(created.status, 201) << created.body;
    // The whole answer is compared, so an extra field would fail the test. The hash is blanked,
    // and without extra claims there is no such key.
    EXPECT_EQ(json::parse(created.body),
              json({{"realm", "r1"}, {"username", "u1"}, {"password_hash", ""}, {"change_password", false},
                    {"roles", json::array()}}));
    EXPECT_TRUE(server.process().wait_for_stdout("create_userpass: 'alice' created credentials for 'u1' in realm 'r1'"));
    // Searched after the wait for the creation's log line, so the output of this request has
    // arrived by the time the password is looked for.
    EXPECT_EQ(server.process().stdout_text().find("first-pw"), std::string::npos);
    EXPECT_FALSE(login("r1", "u1", "first-pw").empty());
    expect_refusal(as_realm_admin("POST", "/realms/r1/userpass", credential_body("u1", plaintext("again"))), 409,
                   "Conflict: credentials for 'u1' already exist in realm 'r1' \u2014 use PUT to update them");
    // The old password still logs in, so the refused second creation did not replace it with
    // "again".
    EXPECT_FALSE(login("r1", "u1", "first-pw").empty());

    expect_refusal(as_realm_admin("POST", "/realms/r1/userpass", credential_body("u9", std::nullopt)), 400,
                   "Bad Request: 'password_input' must be provided");
    // This body has no password either, yet the answer is about the claim name. The reserved name
    // is therefore reported ahead of the missing password.
    const auto reserved = as_realm_admin("POST", "/realms/r1/userpass",
                                         credential_body("u9", std::nullopt, {{"extra_claims", {{"sub", "x"}}}}));
    EXPECT_EQ(reserved.status, 400);
    EXPECT_NE(reserved.body.find("'sub' is a reserved claim name"), std::string::npos) << reserved.body;

    // A ready-made hash must carry the server's preset, and is then stored byte for byte.
    const std::string phc = preset_hash("hashed-pw");
    std::string other_costs = phc;
    // Halves the memory cost written in the hash, from 65536 to 32768 KiB, and leaves the salt and
    // digest as they are. "m=65536" is seven characters long, hence the 7. If the text were
    // absent, replace would throw instead of sending an unchanged hash.
    other_costs.replace(other_costs.find("m=65536"), 7, "m=32768");
    const auto refused = as_realm_admin("POST", "/realms/r1/userpass", credential_body("u2", json{{"hashed", other_costs}}));
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The refusal is a JSON string, so the body begins with a quotation mark. The rest of the
    // wording is left open here.
    EXPECT_TRUE(refused.body.starts_with("\"Bad Request: ")) << refused.body;
    ASSERT_EQ(as_realm_admin("POST", "/realms/r1/userpass", credential_body("u2", json{{"hashed", phc}})).status, 201);
    // Logging in with the plaintext shows that the stored hash is really used to check passwords,
    // not just kept.
    EXPECT_FALSE(login("r1", "u2", "hashed-pw").empty());

    const auto listed = as_realm_admin("GET", "/realms/r1/userpass");
    ASSERT_EQ(listed.status, 200);
    const json credentials = json::parse(listed.body);
    // The order is checked because the next lines pick u1 and u2 by index.
    EXPECT_EQ(field_of(credentials, "username"), (std::vector<std::string>{"u1", "u2"}));
    // u1 came in as plaintext and is listed as an Argon2id hash. The listing shows hashes in full.
    EXPECT_TRUE(credentials[0]["password_hash"].get<std::string>().starts_with("$argon2id$"));
    EXPECT_EQ(credentials[1]["password_hash"], phc);

    const auto read = as_realm_admin("GET", "/realms/r1/userpass/u2");
    ASSERT_EQ(read.status, 200);
    // Reading a single credential blanks the hash, although the listing has just shown the same
    // one in full.
    EXPECT_EQ(json::parse(read.body)["password_hash"], "");
    expect_refusal(as_realm_admin("GET", "/realms/r1/userpass/nobody"), 400,
                   "Bad Request: User password entry for 'nobody' in realm 'r1' not found");

    // r1 has its own administrator: the super administrator is out of its credentials.
    for (const auto& [method, path] : {std::pair{"GET", "/realms/r1/userpass/u1"}, std::pair{"GET", "/realms/r1/userpass"},
                                       std::pair{"DELETE", "/realms/r1/userpass/u1"}}) {
        // Listing, reading and deleting meet the same refusal. The other direction follows: alice
        // is kept out of r2, which is not hers.
        expect_refusal(as_super(method, path), 403, "Forbidden: Only administrators of realm 'r1' can manage its credentials");
    }
    expect_refusal(as_realm_admin("POST", "/realms/r2/userpass", credential_body("u1", plaintext("pw"))), 403,
                   "Forbidden: Only administrators of realm 'r2' can manage its credentials");

    const auto deleted = as_realm_admin("DELETE", "/realms/r1/userpass/u2");
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(login("r1", "u2", "hashed-pw").empty());
    // Deleting a credential that is already gone succeeds again, so a caller can repeat the
    // request without harm.
    EXPECT_EQ(as_realm_admin("DELETE", "/realms/r1/userpass/u2").status, 204);
    EXPECT_TRUE(server.process().wait_for_stdout("delete_userpass: 'alice' deleted credentials for 'u2' in realm 'r1'"));
}

// The ways differ in which of password and extra claims the request carries. All of them act on w1
// in turn, so each step starts from what the one before left behind.
TEST_F(AdminApi, TheFourWaysOfReplacingACredential) {
    // A nested value is included so that keeping and comparing claims is tried below the top level
    // too.
    const json claims = {{"dept", "ops"}, {"level", {{"a", 1}, {"b", 2}}}};
    ASSERT_EQ(as_realm_admin("POST", "/realms/r1/userpass",
                             credential_body("w1", plaintext("w1-pw"), {{"extra_claims", claims}}))
                  .status,
              201);
    // Looks the credential up in the listing, so the checks see what was stored and not what a PUT
    // echoed. An unknown name gives a null value, which then differs from any claims or roles
    // expected of it.
    const auto stored = [this](const std::string& username) {
        for (const json& each : json::parse(as_realm_admin("GET", "/realms/r1/userpass").body)) {
            if (each["username"] == username) return each;
        }
        return json();
    };

    // 1: metadata only; the path names the credential, whatever the body says.
    const auto metadata = as_realm_admin("PUT", "/realms/r1/userpass/w1",
                                         json{{"realm", "r2"}, {"username", "v"}, {"change_password", false},
                                              {"roles", {"reader"}}});
    ASSERT_EQ(metadata.status, 200) << metadata.body;
    EXPECT_EQ(json::parse(metadata.body)["realm"], "r1");
    EXPECT_EQ(json::parse(metadata.body)["username"], "w1");
    EXPECT_EQ(stored("w1")["roles"], json({"reader"}));
    EXPECT_EQ(stored("w1")["extra_claims"], claims);
    EXPECT_FALSE(login("r1", "w1", "w1-pw").empty());
    EXPECT_TRUE(server.process().wait_for_stdout("update_userpass: 'alice' updated credentials for 'w1' in realm 'r1'"));

    // 2: extra claims without a password may only repeat the stored ones, in any key order.
    const auto same_claims =
        as_realm_admin("PUT", "/realms/r1/userpass/w1",
                       credential_body("w1", std::nullopt, {{"extra_claims", json::parse(R"({"level":{"b":2,"a":1},"dept":"ops"})")}}));
    EXPECT_EQ(same_claims.status, 200) << same_claims.body;
    // The rest of the request still applies: the roles set in step 1, ["reader"], are replaced by
    // an empty list.
    EXPECT_EQ(stored("w1")["roles"], json::array());
    const std::string frozen =
        "Bad Request: extra_claims cannot be changed without also providing 'password_input' in the same request";
    expect_refusal(as_realm_admin("PUT", "/realms/r1/userpass/w1",
                                  credential_body("w1", std::nullopt, {{"extra_claims", {{"dept", "dev"}}}})),
                   400, frozen);
    // ghost does not exist and so has no stored claims to repeat. It gets the same text as a
    // mismatch, not a message that it was not found.
    expect_refusal(as_realm_admin("PUT", "/realms/r1/userpass/ghost",
                                  credential_body("ghost", std::nullopt, {{"extra_claims", claims}})),
                   400, frozen);

    // 3: a preset hash replaces the password and, being without extra claims, drops them.
    ASSERT_EQ(as_realm_admin("PUT", "/realms/r1/userpass/w1", credential_body("w1", json{{"hashed", preset_hash("w1-new")}}))
                  .status,
              200);
    // Both directions are tried: the old password must stop working as well as the new one start.
    EXPECT_TRUE(login("r1", "w1", "w1-pw").empty());
    EXPECT_FALSE(login("r1", "w1", "w1-new").empty());
    EXPECT_FALSE(stored("w1").contains("extra_claims"));

    // 4: a plaintext password, with extra claims written along.
    const auto replaced = as_realm_admin("PUT", "/realms/r1/userpass/w1",
                                         credential_body("w1", plaintext("w1-third"), {{"extra_claims", {{"dept", "dev"}}}}));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(json::parse(replaced.body)["password_hash"], "");
    EXPECT_FALSE(login("r1", "w1", "w1-third").empty());
    // Step 3 had dropped the claims, so just what this request carried is stored, with nothing of
    // the earlier "level".
    EXPECT_EQ(stored("w1")["extra_claims"], json({{"dept", "dev"}}));
}

TEST_F(AdminApi, AdminRealmCredentialsAndTheirAdministrators) {
    // A credential of "_" becomes the password identity of the administrator with its id.
    ASSERT_EQ(as_super("POST", "/admins", json{{"id", "lena"}, {"realms", json::array()}, {"userpass", "someone"}}).status, 201);
    ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential_body("lena", plaintext("lena-pw"))).status, 201);
    EXPECT_EQ(json::parse(as_super("GET", "/admins/lena").body)["userpass"], "lena");
    EXPECT_FALSE(login("_", "lena", "lena-pw").empty());
    EXPECT_EQ(as_super("DELETE", "/realms/_/userpass/lena").status, 204);
    EXPECT_TRUE(json::parse(as_super("GET", "/admins/lena").body)["userpass"].is_null());

    // Listing every credential: super administrators only, and only the realms they manage.
    ASSERT_EQ(as_super("POST", "/realms/r2/userpass", credential_body("in-r2", plaintext("pw"))).status, 201);
    ASSERT_EQ(as_realm_admin("POST", "/realms/r1/userpass", credential_body("in-r1", plaintext("pw"))).status, 201);
    expect_refusal(as_realm_admin("GET", "/admins/userpass"), 403, "Forbidden: Only super admins can list all credentials");
    const auto everything = as_super("GET", "/admins/userpass");
    ASSERT_EQ(everything.status, 200);
    std::set<std::string> realms;
    for (const json& each : json::parse(everything.body)) realms.insert(each["realm"].get<std::string>());
    // The credential of lena is gone by now, so "_" appears because of the super administrator's
    // own password.
    EXPECT_EQ(realms, (std::set<std::string>{"_", "r2"}));

    // Deleting an administrator takes its credentials along in the realms the caller manages.
    ASSERT_EQ(as_realm_admin("POST", "/admins", json{{"id", "dora"}, {"realms", {"r1"}}, {"userpass", "shared"}}).status, 201);
    ASSERT_EQ(as_realm_admin("POST", "/realms/r1/userpass", credential_body("shared", plaintext("pw"))).status, 201);
    ASSERT_EQ(as_super("POST", "/realms/r2/userpass", credential_body("shared", plaintext("pw"))).status, 201);
    EXPECT_EQ(as_realm_admin("DELETE", "/admins/dora").status, 204);
    // alice manages r1, so its credential goes with dora. The one in r2 is out of her authority
    // and stays.
    EXPECT_EQ(as_realm_admin("GET", "/realms/r1/userpass/shared").status, 400);
    EXPECT_EQ(as_super("GET", "/realms/r2/userpass/shared").status, 200);
}

// Takes tina from generation through verification and login to disabling. tina administers r1,
// which puts her second factor within alice's reach, but her password lives in "_", so the super
// administrator has to create it.
TEST_F(AdminApi, TotpEnrolmentWithinAuthority) {
    ASSERT_EQ(as_realm_admin("POST", "/admins", json{{"id", "tina"}, {"realms", {"r1"}}}).status, 201);
    ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential_body("tina", plaintext("tina-pw"))).status, 201);

    const auto generated = as_realm_admin("POST", "/realms/r1/totp/generate", json{{"username", "tina"}});
    ASSERT_EQ(generated.status, 200) << generated.body;
    const json enrolment = json::parse(generated.body);
    const std::string secret = enrolment["secret_base32"];
    // Without an issuer in the request, the realm's id serves as issuer and as the prefix of the
    // account label.
    EXPECT_EQ(enrolment["otpauth_url"], "otpauth://totp/r1:tina?secret=" + secret + "&issuer=r1");
    // Asking again for the same user gives a new secret, so a caller has to verify with the one it
    // means to keep.
    EXPECT_NE(json::parse(as_realm_admin("POST", "/realms/r1/totp/generate", json{{"username", "tina"}}).body)["secret_base32"],
              secret);
    EXPECT_EQ(server.process().stdout_text().find(secret), std::string::npos);
    EXPECT_FALSE(login("_", "tina", "tina-pw").empty());  // nothing stored yet

    // Generating stores nothing, so the request to verify has to bring the secret back along with
    // the code.
    const json wrong = {{"username", "tina"}, {"token", "000000"}, {"secret", secret}};
    // About one time in a million the right code is itself 000000. The refusal is not checked
    // then, as the code would be accepted.
    if (totp_code_now(secret, "tina") != "000000") {
        expect_refusal(as_realm_admin("POST", "/realms/r1/totp/verify", wrong), 403,
                       "Forbidden: Invalid TOTP token; code did not match the provided secret");
    }
    const auto verified = as_realm_admin("POST", "/realms/r1/totp/verify",
                                         json{{"username", "tina"}, {"token", totp_code_now(secret, "tina")}, {"secret", secret}});
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.body, R"({"status":"ok"})");
    EXPECT_TRUE(server.process().wait_for_stdout("totp_verify: 'alice' enabled TOTP for 'tina' in realm 'r1'"));
    // The password alone no longer opens a session: the answer names the next step and leaves the
    // session id null.
    EXPECT_EQ(login_reply("_", "tina", "tina-pw").body, R"({"next_step":"TotpRequired","session_id":null})");
    // With the code sent beside the password, a single request completes the login.
    const auto with_code = login_reply("_", "tina", "tina-pw", json{{"totp_code", totp_code_now(secret, "tina", 30)}}.dump());
    EXPECT_NE(with_code.body.find("\"Authenticated\""), std::string::npos) << with_code.body;

    const auto disabled = as_realm_admin("DELETE", "/realms/r1/totp/tina");
    EXPECT_EQ(disabled.status, 204);
    EXPECT_TRUE(server.process().wait_for_stdout("totp_disable: 'alice' disabled TOTP for 'tina' in realm 'r1'"));
    // After disabling, the password alone is enough again.
    EXPECT_FALSE(login("_", "tina", "tina-pw").empty());

    // The super administrator's second factor is beyond a realm administrator, even through a
    // realm it manages.
    const std::string beyond = "Forbidden: Cannot modify admin 'admin': it belongs to a realm you don't administer";
    // The realm is alice's and the code matches the secret, so the refusal can come from nothing
    // but the target. Without it, she could put a second factor of her own on the super
    // administrator.
    expect_refusal(as_realm_admin("POST", "/realms/r1/totp/verify",
                                  json{{"username", "admin"}, {"token", totp_code_now(secret, "admin")}, {"secret", secret}}),
                   403, beyond);
    expect_refusal(as_realm_admin("DELETE", "/realms/r1/totp/admin"), 403, beyond);
    // A login with the password alone shows that no second factor was added by the refused
    // request.
    EXPECT_FALSE(login("_", "admin", super_password).empty());

    expect_refusal(as_realm_admin("POST", "/realms/r2/totp/generate", json{{"username", "tina"}}), 403,
                   "Forbidden: Only administrators of realm 'r2' can manage its TOTP settings");
    // The super administrator is told that the realm is unknown, not that it lacks authority.
    expect_refusal(as_super("POST", "/realms/nowhere/totp/generate", json{{"username", "tina"}}), 400,
                   "Bad Request: Realm 'nowhere' not found");
}

// Values that would be stored meaning nothing, or read by position, are the caller's error.
TEST_F(AdminApi, ValuesThatMeanNothingAreRefused) {
    // Starts from a valid record and replaces one field, so the refusal can be traced to that
    // field.
    const auto with = [](const char* name, json value) {
        json realm = realm_body("t1");
        realm[name] = std::move(value);
        return realm;
    };
    // The step lies two levels down, where the helper above does not reach. Ten seconds is below
    // the allowed minimum of 15.
    json slow_codes = realm_body("t1");
    slow_codes["auth_params"]["totp_params"] = {{"algorithm", "SHA1"}, {"step", 10}};
    // The upper bound is ten years of 365 days: 3650 times 86400 seconds.
    const std::string lifetime_range = " must be between 1 and 315360000";
    struct Case {
        std::string method;
        std::string path;
        json body;
        std::string message;
    };
    // The lifetimes are tried below zero, at zero and one above the upper bound. POST aims at t1,
    // which must not come into being, and PUT at r2, which must stay as it was. The colon cases
    // matter because a colon separates issuer and account in the enrolment URL, as in "r1:tina".
    const std::vector<Case> cases = {
        {"POST", "/admins/realms", with("session_max_age_seconds", -5), "session_max_age_seconds" + lifetime_range},
        {"PUT", "/admins/realms/r2", with("session_max_age_seconds", 0), "session_max_age_seconds" + lifetime_range},
        {"PUT", "/admins/realms/r2", with("session_max_stale_age_seconds", 315'360'001),
         "session_max_stale_age_seconds" + lifetime_range},
        {"POST", "/admins/realms", with("certificate_max_age_seconds", 0), "certificate_max_age_seconds" + lifetime_range},
        {"POST", "/admins/realms", slow_codes, "totp_params.step must be between 15 and 300"},
        {"POST", "/realms/r2/totp/generate", json{{"username", "tina"}, {"issuer", "a:b"}},
         R"(Failed to create TOTP: Issuer can't contain a colon. "a:b" contains a colon)"},
        {"POST", "/realms/r2/totp/verify", json{{"username", "ti:na"}, {"token", "123456"}, {"secret", std::string(32, 'A')}},
         R"(Failed to create TOTP: Account Name can't contain a colon. "ti:na" contains a colon)"},
    };
    for (const Case& refused : cases) {
        // The cases share one assertion, so a failure needs the request beside it to be told
        // apart.
        SCOPED_TRACE(refused.method + " " + refused.path + " " + refused.body.dump());
        expect_refusal(as_super(refused.method, refused.path, refused.body), 400, "Bad Request: " + refused.message);
    }
    EXPECT_EQ(as_super("GET", "/admins/realms/t1").status, 400) << "nothing was stored";
    EXPECT_EQ(json::parse(as_super("GET", "/admins/realms/r2").body)["session_max_age_seconds"], 3600);

    // A record is an object: an array would set its fields by position.
    const auto by_position = as_super("POST", "/auth/approle/role/ci", json::array({1, 2}));
    EXPECT_EQ(by_position.status, 400);
    // This refusal comes from reading the body and is plain text, without the quotation marks that
    // the other refusals have as JSON strings.
    EXPECT_EQ(by_position.body,
              "Json deserialize error: invalid type: sequence, expected struct AppRoleRoleRequest at line 1 column 0");
    json nested = realm_body("t1");
    // The same rule has to hold for a record inside a record, where the outer object is well
    // formed.
    nested["auth_params"]["totp_params"] = json::array({"SHA1", 30});
    const auto nested_reply = as_super("POST", "/admins/realms", nested);
    EXPECT_EQ(nested_reply.status, 400);
    // Looked for as a part of the text, so the column the message reports is left open.
    EXPECT_NE(nested_reply.body.find("invalid type: sequence, expected struct TotpRealmParams at line 1"), std::string::npos)
        << nested_reply.body;
}

// Separates the two kinds of refusal: 401 for a caller who is no administrator, with or without a
// session, against the 403 that administrators get beyond their authority.
TEST_F(AdminApi, AdministrationNeedsAnAdministratorSession) {
    ASSERT_EQ(as_realm_admin("POST", "/realms/r1/userpass", credential_body("plain", plaintext("plain-pw"))).status, 201);
    const std::string user_cookie = login("r1", "plain", "plain-pw");
    // An empty cookie would turn the first check below into a second test of a caller without a
    // session.
    ASSERT_FALSE(user_cookie.empty());
    for (const char* path : {"/admins", "/admins/realms", "/realms/r1/userpass"}) {
        EXPECT_EQ(server.call(user_cookie, "GET", path).status, 401) << path;
        EXPECT_EQ(curl(server.process().url(path)).status, 401) << path;
    }
}

}  // namespace
}  // namespace sentrel::e2e
