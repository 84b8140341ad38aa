// Who may use which administration route on which realm, end to end against the binary: the
// super administrator, the realm administrator "ra" of realm "own", a plain user of "own" and
// a caller without a session, against "own", "foreign" (administered by "fa"), "free" (no
// administrator) and "_" (where the super administrator's password lives). Every test starts
// its own server, so the tests pass in any order.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// Serves as the key of the fixture's cookies, so a table row can name its caller without handling
// a session.
enum class Caller { Super, RealmAdmin, User, None };

// Gives the wording for failure messages. The return after the switch covers a value outside the
// enumerators, which the switch itself lets through.
const char* name_of(Caller caller) {
    switch (caller) {
        case Caller::Super: return "super administrator";
        case Caller::RealmAdmin: return "realm administrator";
        case Caller::User: return "plain user";
        case Caller::None: return "no session";
    }
    return "?";
}

// One request and its answer: the status and, for a refusal, its exact text.
struct Cell {
    Caller caller;
    std::string method;
    std::string path;
    // Left empty, the request is sent without a body, as the GET and DELETE rows do.
    std::optional<json> body = std::nullopt;
    int status = 0;
    // An empty text means that the status alone is compared, which suits successes and refusals
    // whose wording does not matter.
    std::string refusal{};
};

// Builds the exact text for a realm, since the refusal names the realm that was asked for and not
// the caller's own.
std::string manage_credentials(const std::string& realm) {
    return "Forbidden: Only administrators of realm '" + realm + "' can manage its credentials";
}
std::string access_denied(const std::string& admin) {
    return "Forbidden: Access denied: admin '" + admin + "' does not belong exclusively to your administered realm(s)";
}
// The same text answers realm administrators who reach too far and a super administrator who names
// a realm that already has an administrator.
const std::string admin_creation_refused =
    "Forbidden: Realm admins can only create admins that belong exclusively to their administered realms, and "
    "super admins can only do so for realms that have no admin of their own yet";

// The user of each realm whose credential the tests act on.
const std::map<std::string, std::string> user_of{{"own", "olga"}, {"foreign", "fred"}, {"free", "fay"}, {"_", "zed"}};
// Derives the password from the name, so set-up and checks agree without a second table: olga's is
// "olga-pw".
std::string password_of(const std::string& user) { return user + "-pw"; }

// Sets up the four callers and four realms, then lets each test state its expectations as a table
// of requests and answers. After the refusals, the tests use real logins and reads to see that
// nothing was changed.
class AuthorityMatrix : public AdminServerTest {
protected:
    // The order matters: realms and their administrators come first, then one credential per
    // realm, and last the login of olga, which needs her credential to exist.
    void SetUp() override {
        AdminServerTest::SetUp();
        if (HasFatalFailure()) return;
        cookies[Caller::Super] = super_cookie;
        cookies[Caller::RealmAdmin] = add_realm_admin("ra", {"own"}, "ra-pw");
        // Stays local because no row acts as fa; the session is needed just to create fred.
        const std::string foreign_admin = add_realm_admin("fa", {"foreign"}, "fa-pw");
        ASSERT_EQ(as_super("POST", "/admins/realms", realm_body("free")).status, 201);
        // Names for each realm a session that may create credentials in it. The super
        // administrator cannot do it everywhere, being refused in realms with an administrator of
        // their own, here "own" and "foreign".
        const std::map<std::string, std::string> creator{
            {"own", cookies[Caller::RealmAdmin]}, {"foreign", foreign_admin}, {"free", super_cookie}, {"_", super_cookie}};
        for (const auto& [realm, user] : user_of) {
            const auto created = server.call(creator.at(realm), "POST", "/realms/" + realm + "/userpass",
                                             credential_body(user, plaintext(password_of(user))));
            ASSERT_EQ(created.status, 201) << realm << ": " << created.body;
        }
        cookies[Caller::User] = server.login("own", "olga", password_of("olga"));
        // An empty cookie would make the plain user the same as a caller without a session, and
        // the rows for both would test one thing twice.
        ASSERT_FALSE(cookies[Caller::User].empty());
    }

    // Sends the rows in order against the same server, so a row sees what the earlier ones
    // changed. A mismatch is reported and the rest still run.
    void expect_answers(const std::vector<Cell>& cells) {
        for (const Cell& cell : cells) {
            const auto reply = server.call(cookies[cell.caller], cell.method, cell.path, cell.body);
            const std::string context = std::string(name_of(cell.caller)) + " " + cell.method + " " + cell.path;
            EXPECT_EQ(reply.status, cell.status) << context << ": " << reply.body;
            if (!cell.refusal.empty()) {
                // A refusal is sent as a JSON string, so the expected text is dumped to gain the
                // same quotation marks before comparing.
                EXPECT_EQ(reply.body, json(cell.refusal).dump()) << context;
            }
        }
    }

    // Whether the user still logs in with its password in the realm.
    bool logs_in(const std::string& realm, const std::string& user, const std::string& password) const {
        return !server.login(realm, user, password).empty();
    }

    // The entry for None holds an empty cookie, so requests without a session take the same path
    // as the others. SetUp fills in the rest.
    std::map<Caller, std::string> cookies{{Caller::None, ""}};
};

TEST_F(AuthorityMatrix, WithoutAnAdministratorSessionEveryRouteIsClosed) {
    // The paths name records that exist, such as "own", "olga" and "ra", so a route that let the
    // caller through would have something to act on.
    const std::vector<std::pair<std::string, std::string>> routes{
        {"POST", "/admins/realms"},          {"GET", "/admins/realms"},
        {"GET", "/admins/realms/own"},       {"PUT", "/admins/realms/own"},
        {"DELETE", "/admins/realms/own"},    {"POST", "/realms/own/userpass"},
        {"GET", "/realms/own/userpass"},     {"GET", "/realms/own/userpass/olga"},
        {"PUT", "/realms/own/userpass/olga"}, {"DELETE", "/realms/own/userpass/olga"},
        {"POST", "/realms/own/totp/generate"}, {"POST", "/realms/own/totp/verify"},
        {"DELETE", "/realms/own/totp/olga"}, {"GET", "/admins/userpass"},
        {"GET", "/admins"},                  {"POST", "/admins"},
        {"GET", "/admins/ra"},               {"PUT", "/admins/ra"},
        {"DELETE", "/admins/ra"},            {"PUT", "/admins/ra/realms/own"},
        {"DELETE", "/admins/ra/realms/own"}};
    std::vector<Cell> cells;
    // The plain user has a valid session, yet is answered like a caller without one: 401, not 403.
    for (const Caller caller : {Caller::None, Caller::User}) {
        for (const auto& [method, path] : routes) {
            // The same empty object goes to each route. The expected 401 shows that the session is
            // judged before the body's missing fields are.
            cells.push_back({.caller = caller, .method = method, .path = path, .body = json::object(), .status = 401});
        }
    }
    expect_answers(cells);
    // The refused requests included deleting olga's credential and the realm itself, so both are
    // checked to be still there.
    EXPECT_TRUE(logs_in("own", "olga", password_of("olga")));
    EXPECT_EQ(as_super("GET", "/admins/realms/own").status, 200);
}

TEST_F(AuthorityMatrix, RealmRecords) {
    const auto update = [](const std::string& realm) { return "Forbidden: Only administrators of realm '" + realm + "' can update it"; };
    const auto removal = [](const std::string& realm) {
        return "Forbidden: Only administrators of realm '" + realm + "' (or a super admin) can delete it";
    };
    const std::string retrieval = "Forbidden: Admin does not have permission to retrieve this realm";
    // The order carries meaning: "made" is created before it is deleted, and "own" is deleted in
    // the last row because earlier rows still read and update it. The super administrator may read
    // "own" and "foreign" but not update them, while "free" is open to it.
    expect_answers({
        {Caller::RealmAdmin, "POST", "/admins/realms", realm_body("mine"), 403, "Forbidden: Only super admins can create realms"},
        {Caller::RealmAdmin, "GET", "/admins/realms/own", std::nullopt, 200},
        {Caller::RealmAdmin, "GET", "/admins/realms/foreign", std::nullopt, 403, retrieval},
        {Caller::RealmAdmin, "GET", "/admins/realms/_", std::nullopt, 403, retrieval},
        {Caller::RealmAdmin, "PUT", "/admins/realms/foreign", realm_body("foreign"), 403, update("foreign")},
        {Caller::RealmAdmin, "PUT", "/admins/realms/_", realm_body("_"), 403, update("_")},
        {Caller::RealmAdmin, "DELETE", "/admins/realms/foreign", std::nullopt, 403, removal("foreign")},
        {Caller::RealmAdmin, "DELETE", "/admins/realms/_", std::nullopt, 403, removal("_")},
        {Caller::RealmAdmin, "PUT", "/admins/realms/own", realm_body("own"), 200},
        {Caller::Super, "GET", "/admins/realms/own", std::nullopt, 200},
        {Caller::Super, "GET", "/admins/realms/_", std::nullopt, 200},
        {Caller::Super, "PUT", "/admins/realms/own", realm_body("own"), 403, update("own")},
        {Caller::Super, "PUT", "/admins/realms/foreign", realm_body("foreign"), 403, update("foreign")},
        {Caller::Super, "PUT", "/admins/realms/free", realm_body("free"), 200},
        {Caller::Super, "POST", "/admins/realms", realm_body("made"), 201},
        {Caller::Super, "DELETE", "/admins/realms/made", std::nullopt, 204},
        {Caller::RealmAdmin, "DELETE", "/admins/realms/own", std::nullopt, 204},
    });
    // Reading "foreign" and logging in to "_" show that the refused deletions removed neither
    // realm.
    EXPECT_EQ(as_super("GET", "/admins/realms/foreign").status, 200);
    EXPECT_TRUE(logs_in("_", "admin", super_password));
}

TEST_F(AuthorityMatrix, CredentialsOfForeignRealmsAndOfTheAdministrationRealm) {
    std::vector<Cell> refused;
    // Adds the same set of requests for a caller and a realm outside its authority. The user comes
    // from the table of existing credentials, so the change and the deletion aim at something
    // real.
    const auto refuse_all = [&](Caller caller, const std::string& realm) {
        const std::string base = "/realms/" + realm + "/userpass";
        const std::string user = user_of.at(realm);
        // Each row is copied so that the refusal, which is the same for all of them, can be filled
        // in once before the row is moved into the list.
        for (Cell cell : std::vector<Cell>{
                 {caller, "POST", base, credential_body("intruder", plaintext("intruder-pw")), 403},
                 {caller, "GET", base, std::nullopt, 403},
                 {caller, "GET", base + "/" + user, std::nullopt, 403},
                 {caller, "PUT", base + "/" + user, credential_body(user, plaintext("taken-over")), 403},
                 {caller, "DELETE", base + "/" + user, std::nullopt, 403},
                 // The super administrator's own password.
                 {caller, "PUT", base + "/admin", credential_body("admin", plaintext("taken-over")), 403},
             }) {
            cell.refusal = manage_credentials(realm);
            refused.push_back(std::move(cell));
        }
    };
    refuse_all(Caller::RealmAdmin, "foreign");
    refuse_all(Caller::RealmAdmin, "_");
    // Having no administrator does not open a realm to other realm administrators: "free" is for
    // the super administrator to manage.
    refuse_all(Caller::RealmAdmin, "free");
    refuse_all(Caller::Super, "own");
    refuse_all(Caller::Super, "foreign");
    expect_answers(refused);
    // Listing across realms is a matter of rank and not of one realm, so it has its own refusal
    // text and stands apart from the rows above.
    expect_answers({{Caller::RealmAdmin, "GET", "/admins/userpass", std::nullopt, 403,
                     "Forbidden: Only super admins can list all credentials"},
                    {Caller::Super, "GET", "/admins/userpass", std::nullopt, 200}});

    // Nothing changed: every password still logs in, and no intruder was added.
    EXPECT_TRUE(logs_in("_", "admin", super_password));
    // Logging in with the original passwords rules out both a deletion and a change to
    // "taken-over".
    for (const auto& [realm, user] : user_of) EXPECT_TRUE(logs_in(realm, user, password_of(user))) << realm;
    for (const char* realm : {"foreign", "_", "free", "own"}) EXPECT_FALSE(logs_in(realm, "intruder", "intruder-pw"));

    // Within authority every operation goes through.
    for (const auto& [caller, realm] : {std::pair{Caller::RealmAdmin, "own"}, std::pair{Caller::Super, "free"},
                                        std::pair{Caller::Super, "_"}}) {
        const std::string base = std::string("/realms/") + realm + "/userpass";
        const std::string user = user_of.at(realm);
        // The password is changed before the deletion, so each has its own proof: the login with
        // "changed-pw" works after the first and fails after the second.
        expect_answers({{caller, "POST", base, credential_body("newcomer", plaintext("newcomer-pw")), 201},
                        {caller, "GET", base, std::nullopt, 200},
                        {caller, "GET", base + "/" + user, std::nullopt, 200},
                        {caller, "PUT", base + "/" + user, credential_body(user, plaintext("changed-pw")), 200}});
        EXPECT_TRUE(logs_in(realm, user, "changed-pw")) << realm;
        expect_answers({{caller, "DELETE", base + "/" + user, std::nullopt, 204}});
        EXPECT_FALSE(logs_in(realm, user, "changed-pw")) << realm;
    }
}

TEST_F(AuthorityMatrix, AdministratorRecordsAndTheirRealms) {
    const auto add = [](const std::string& realm) { return "Forbidden: Only administrators of realm '" + realm + "' can add admins to it"; };
    const auto remove = [](const std::string& realm) {
        return "Forbidden: Only administrators of realm '" + realm + "' can remove admins from it";
    };
    // The rows try the ways in which a realm administrator could gain reach: creating
    // administrators elsewhere, adding realms to its own record directly or through the realm
    // list, and removing other administrators.
    expect_answers({
        {Caller::RealmAdmin, "GET", "/admins", std::nullopt, 403, "Forbidden: Only super admins can list admins"},
        {Caller::RealmAdmin, "POST", "/admins", json{{"id", "x1"}, {"realms", {"foreign"}}}, 403, admin_creation_refused},
        {Caller::RealmAdmin, "POST", "/admins", json{{"id", "x2"}, {"realms", {"_"}}}, 403, admin_creation_refused},
        {Caller::RealmAdmin, "POST", "/admins", json{{"id", "x3"}, {"realms", {"own", "_"}}}, 403, admin_creation_refused},
        {Caller::Super, "POST", "/admins", json{{"id", "x4"}, {"realms", {"own"}}}, 403, admin_creation_refused},
        {Caller::RealmAdmin, "GET", "/admins/fa", std::nullopt, 403, access_denied("fa")},
        {Caller::RealmAdmin, "GET", "/admins/admin", std::nullopt, 403, access_denied("admin")},
        {Caller::Super, "GET", "/admins/ra", std::nullopt, 403, access_denied("ra")},
        // A realm administrator cannot widen its own realms, least of all to "_".
        {Caller::RealmAdmin, "PUT", "/admins/ra/realms/_", std::nullopt, 403, add("_")},
        {Caller::RealmAdmin, "PUT", "/admins/ra/realms/foreign", std::nullopt, 403, add("foreign")},
        {Caller::RealmAdmin, "PUT", "/admins/ra", json{{"id", "ra"}, {"realms", {"own", "_"}}}, 403,
         "Forbidden: Realm admins can only assign admins to realms they administer"},
        {Caller::RealmAdmin, "DELETE", "/admins/fa/realms/foreign", std::nullopt, 403, remove("foreign")},
        {Caller::RealmAdmin, "DELETE", "/admins/admin/realms/_", std::nullopt, 403, remove("_")},
        {Caller::RealmAdmin, "DELETE", "/admins/fa", std::nullopt, 403, access_denied("fa")},
        {Caller::RealmAdmin, "DELETE", "/admins/admin", std::nullopt, 403, access_denied("admin")},
    });
    // Reads ra's record as ra itself, since the super administrator is refused access to it. The
    // list must still be ["own"] after the attempts to widen it.
    const auto ra = json::parse(server.call(cookies[Caller::RealmAdmin], "GET", "/admins/ra").body);
    EXPECT_EQ(ra["realms"], json({"own"}));
    // The listing is kept for super administrators, so a 403 here shows that ra has not become one
    // by way of "_".
    EXPECT_EQ(server.call(cookies[Caller::RealmAdmin], "GET", "/admins").status, 403) << "still no super administrator";
    EXPECT_TRUE(logs_in("_", "admin", super_password));

    // Takes oa through creation, reading, replacement and deletion within "own". The super
    // administrator may create freeman because "free" has no administrator until then.
    expect_answers({
        {Caller::RealmAdmin, "POST", "/admins", json{{"id", "oa"}, {"realms", {"own"}}}, 201},
        {Caller::RealmAdmin, "GET", "/admins/oa", std::nullopt, 200},
        {Caller::RealmAdmin, "PUT", "/admins/oa", json{{"id", "oa"}, {"realms", {"own"}}, {"jwt", "oa@idp"}}, 200},
        {Caller::RealmAdmin, "DELETE", "/admins/oa", std::nullopt, 204},
        {Caller::Super, "GET", "/admins", std::nullopt, 200},
        {Caller::Super, "POST", "/admins", json{{"id", "freeman"}, {"realms", {"free"}}}, 201},
        {Caller::Super, "GET", "/admins/admin", std::nullopt, 200},
    });
}

TEST_F(AuthorityMatrix, TotpEnrolment) {
    const auto totp = [](const std::string& realm) {
        return "Forbidden: Only administrators of realm '" + realm + "' can manage its TOTP settings";
    };
    // The user does not matter when the realm is out of reach: fred and zed exist and are refused
    // all the same. The deletion for olga succeeds although she never completed an enrolment,
    // since generating a secret stores nothing.
    expect_answers({
        {Caller::RealmAdmin, "POST", "/realms/foreign/totp/generate", json{{"username", "fred"}}, 403, totp("foreign")},
        {Caller::RealmAdmin, "POST", "/realms/_/totp/generate", json{{"username", "zed"}}, 403, totp("_")},
        {Caller::RealmAdmin, "DELETE", "/realms/foreign/totp/fred", std::nullopt, 403, totp("foreign")},
        {Caller::RealmAdmin, "DELETE", "/realms/_/totp/zed", std::nullopt, 403, totp("_")},
        {Caller::Super, "POST", "/realms/own/totp/generate", json{{"username", "olga"}}, 403, totp("own")},
        {Caller::Super, "DELETE", "/realms/foreign/totp/fred", std::nullopt, 403, totp("foreign")},
        {Caller::RealmAdmin, "POST", "/realms/own/totp/generate", json{{"username", "olga"}}, 200},
        {Caller::RealmAdmin, "DELETE", "/realms/own/totp/olga", std::nullopt, 204},
        {Caller::Super, "POST", "/realms/_/totp/generate", json{{"username", "zed"}}, 200},
        {Caller::Super, "POST", "/realms/free/totp/generate", json{{"username", "fay"}}, 200},
    });
}

}  // namespace
}  // namespace sentrel::e2e
