// AppRole administration and login, driven through the handlers with a real store.

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "unit/server/endpoints/handler_fixture.hpp"
#include "server/endpoints/approle_endpoints.hpp"
#include "server/endpoints/approle_login.hpp"
#include "session/session_time.hpp"

namespace sentrel {
namespace {

namespace asio = boost::asio;
namespace ep = server::endpoints;
using nlohmann::json;
using testing::json_of;
using testing::named;
using testing::take;

using Roles = ep::AppRoleEndpoints;

// The helpers wrap the steps that the tests share: create a role, read its role_id, issue a secret
// id for it and log in with both. They are coroutines, awaited inside with_app().
class AppRoleTest : public testing::HandlerTest {
protected:
    Roles roles() const { return {database()}; }
    // Relies on request() carrying an administrator who may manage roles. The answer is awaited
    // here, not handed on as an awaitable, because `call` lives in this coroutine's frame and must
    // outlast the handler.
    asio::awaitable<http::Response> create(const std::string& name, const json& body) {
        auto call = request(named(name), body.dump());
        co_return co_await serve(roles(), &Roles::create_role, call);
    }
    // Makes no check of the status: a refusal's body is a bare JSON string, and indexing that by
    // "data" throws, which fails the test.
    asio::awaitable<std::string> role_id(const std::string& name) {
        auto call = request(named(name));
        co_return json_of(co_await serve(roles(), &Roles::get_role_id, call))["data"]["role_id"].get<std::string>();
    }
    asio::awaitable<json> secret_id(const std::string& name, const json& body) {
        auto call = request(named(name), body.dump());
        const http::Response answer = co_await serve(roles(), &Roles::generate_secret_id, call);
        // Puts the refusal's own text into the exception, so a failing test shows why no secret id
        // was issued.
        if (answer.status != 200) throw std::runtime_error(answer.body);
        co_return json_of(answer)["data"];
    }
    asio::awaitable<http::Response> login(const json& body, const std::string& method = "POST") {
        auto call = request({}, body.dump());
        call.method = method;
        // Drops what request() put there, the administrator included: a machine logs in without
        // any administrator's session.
        call.extensions = http::TypeMap{};
        co_return co_await serve(ep::AppRoleLogin{database(), database(), 0}, &ep::AppRoleLogin::login, call);
    }
};

// A one-member object, made outside coroutine bodies (see the braced-list note of GCC 12).
json member(const char* key, json value) {
    json object = json::object();
    object[key] = std::move(value);
    return object;
}

// Two pairs that each begin with a string become a JSON object, not an array. The braced list
// stays in an ordinary function for the same reason as in member().
json credentials(const std::string& role_id, const std::string& secret_id) {
    return {{"role_id", role_id}, {"secret_id", secret_id}};
}

TEST_F(AppRoleTest, EmptyBodyCreatesTheDefaultsAndARoleIdThatSurvivesReplacement) {
    // Each of the four settings differs from its default, so a setting that the replacement failed
    // to store would show in the comparison below.
    const json replacement = {{"token_ttl", 60}, {"secret_id_ttl", 30}, {"bind_secret_id", false},
                              {"token_policies", {"deploy", "read"}}};
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_EQ((co_await create("web", json::object())).status, 204U);
        const database::AppRole first = *take(co_await store.get_approle_by_name("web"));
        EXPECT_EQ(first.token_ttl_secs, 3600);
        EXPECT_EQ(first.secret_id_ttl_secs, 0);
        EXPECT_TRUE(first.bind_secret_id);
        EXPECT_TRUE(first.token_policies.empty());
        EXPECT_EQ(first.role_id.size(), 36U);

        // Creating under a name in use replaces the settings and answers 204, just as for a new
        // role.
        EXPECT_EQ((co_await create("web", replacement)).status, 204U);
        auto read = request(named("web"));
        // Both sides are parsed, so the order of the members does not matter. The role_id of the
        // first creation is spliced into the expected text: machines that already hold it can go
        // on using it.
        EXPECT_EQ(json_of(co_await serve(roles(), &Roles::get_role, read)),
                  json::parse(R"({"data":{"role_id":")" + first.role_id +
                              R"(","token_ttl":60,"secret_id_ttl":30,"bind_secret_id":false,)"
                              R"("token_policies":["deploy","read"]}})"));
        EXPECT_EQ(co_await role_id("web"), first.role_id);
    });
}

TEST_F(AppRoleTest, NegativeTtlsAreRefusedAndStoreNothing) {
    // Each body has one negative ttl and leaves the other out, which shows that both fields are
    // checked.
    const std::vector<json> bodies{{{"token_ttl", -1}}, {{"secret_id_ttl", -1}}};
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        for (const json& body : bodies) {
            const http::Response answer = co_await create("web", body);
            EXPECT_EQ(answer.status, 400U) << body;
            EXPECT_EQ(answer.body, R"x("Bad Request: secret_id_ttl and token_ttl must be >= 0 (0 = non-expiring)")x");
        }
        // Read after both refusals, so neither of them may have left a role behind.
        EXPECT_FALSE(take(co_await store.get_approle_by_name("web")).has_value());
        // The boundary: 0 is accepted where -1 was refused.
        EXPECT_EQ((co_await create("web", json::parse(R"({"token_ttl":0,"secret_id_ttl":0})"))).status, 204U);
    });
}

TEST_F(AppRoleTest, AbsentRoleIsABadRequestNamingIt) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        const Roles group{store};
        // handlers_of() gives the member functions one common form, so a single loop can expect
        // the same answer from each.
        for (const auto& handler :
             testing::handlers_of(group, &Roles::get_role, &Roles::get_role_id, &Roles::generate_secret_id)) {
            auto call = request(named("ghost"), "{}");
            const http::Response answer = co_await handler(call);
            // An absent role is answered with 400, not 404. The body is itself a JSON string,
            // hence the quotes inside the raw literal.
            EXPECT_EQ(answer.status, 400U);
            EXPECT_EQ(answer.body, R"("Bad Request: role 'ghost' not found")");
        }
    });
}

TEST_F(AppRoleTest, OnlySuperAdministratorsManageRoles) {
    const auto realm_admin = testing::admin_of({"r1"});
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        co_await create("web", json::object());
        const Roles group{store};
        // A handler added to the group has to be added to this list too, or its authority check
        // goes untested.
        for (const auto& handler : testing::handlers_of(group, &Roles::create_role, &Roles::get_role,
                                                        &Roles::get_role_id, &Roles::generate_secret_id,
                                                        &Roles::destroy_secret_id, &Roles::delete_role,
                                                        &Roles::list_roles)) {
            // One request fits them all: the name for the handlers that work on a role, the
            // accessor for destroy_secret_id.
            auto call = request(named("web"), R"({"secret_id_accessor":"a"})");
            // Takes the place of the administrator that request() supplies.
            call.extensions.insert(realm_admin);
            const http::Response answer = co_await handler(call);
            EXPECT_EQ(answer.status, 403U);
            EXPECT_EQ(answer.body, R"("Forbidden: Only super admins can manage machine roles")");
        }
        // delete_role and create_role were among the refused calls, so the role must still be
        // there: the refusal comes before any change.
        EXPECT_TRUE(take(co_await store.get_approle_by_name("web")).has_value());
        // Without any administrator the answer is 401; the 403 above is for one who is known but
        // lacks the authority.
        auto anonymous = request();
        anonymous.extensions = http::TypeMap{};
        EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, anonymous)).status, 401U);
    });
}

TEST_F(AppRoleTest, SecretIdLifetimeAndUsesComeFromTheBodyThenTheRole) {
    // `role_ttl` becomes the role's secret_id_ttl, and `body` is what the request for the secret
    // id sends. The last two fields are what the stored row must show.
    struct Case {
        std::int64_t role_ttl;
        json body;
        std::int64_t lifetime;  // 0: never expires
        std::int64_t uses;
    };
    // A ttl in the body counts only when it is above 0: with a role ttl of 300, 60 gives 60, while
    // 0 and -5 fall back to 300. With 0 in the role and none in the body the secret id never
    // expires. A num_uses of 2 is stored as it is; left out or negative it becomes -1, which means
    // no limit.
    const std::vector<Case> cases{
        {0, json::object(), 0, -1},
        {0, {{"ttl", 60}}, 60, -1},
        {300, {{"ttl", 60}}, 60, -1},
        {300, {{"ttl", 0}}, 300, -1},
        {300, {{"ttl", -5}}, 300, -1},
        {0, {{"num_uses", 2}}, 0, 2},
        {0, {{"num_uses", -3}}, 0, -1},
    };
    with_app([&](database::Database&) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // A name for each case keeps the roles and their settings apart.
            const std::string name = "role" + std::to_string(i);
            co_await create(name, member("secret_id_ttl", cases[i].role_ttl));
            const std::int64_t before = session::unix_now();
            const json issued = co_await secret_id(name, cases[i].body);
            const std::string accessor = issued["secret_id_accessor"].get<std::string>();
            EXPECT_EQ(issued["secret_id"].get<std::string>().size(), 36U);
            // The expiry is read from the table through the accessor, which identifies the row
            // without the secret.
            const std::int64_t expiry = std::stoll(
                file_.text("SELECT expiry FROM app_secret_ids WHERE accessor = '" + accessor + "'"));
            if (cases[i].lifetime == 0) {
                EXPECT_EQ(expiry, 0) << i;
            } else {
                // The second of issue is not known exactly, so the expiry is held between two
                // bounds. With a lifetime of 60 and a clock of 1000 before the call and 1001 after
                // it, 1060 and 1061 both pass.
                EXPECT_GE(expiry, before + cases[i].lifetime) << i;
                EXPECT_LE(expiry, session::unix_now() + cases[i].lifetime) << i;
            }
            EXPECT_EQ(file_.text("SELECT num_uses_remaining FROM app_secret_ids WHERE accessor = '" + accessor + "'"),
                      std::to_string(cases[i].uses))
                << i;
        }
    });
}

TEST_F(AppRoleTest, SecretIdIsStoredOnlyAsItsDigest) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        co_await create("web", json::object());
        const json issued = co_await secret_id("web", json::object());
        const std::string secret = issued["secret_id"].get<std::string>();
        const auto digest = crypto::sha256(secret);
        // The column must equal the digest exactly, so the secret cannot stand there in readable
        // form.
        EXPECT_EQ(file_.text("SELECT secret_id_hash FROM app_secret_ids"), std::string(digest.begin(), digest.end()));
        // The accessor is stored as it is, so it must be a value of its own: with the secret used
        // as accessor, the table would hold the secret after all.
        EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_secret_ids WHERE accessor = '" + secret + "'"), 0);
    });
}

TEST_F(AppRoleTest, DestroyNeedsTheOwningRoleAndAlwaysAnswersNoContent) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        co_await create("web", json::object());
        co_await create("batch", json::object());
        const std::string accessor = (co_await secret_id("web", json::object()))["secret_id_accessor"].get<std::string>();
        const std::string body = member("secret_id_accessor", accessor).dump();

        // A wrong role and an unknown accessor both answer 204, the same as a removal that worked.
        // The status therefore proves nothing here, and only the row counts show whether something
        // was removed.
        auto other_role = request(named("batch"), body);
        EXPECT_EQ((co_await serve(roles(), &Roles::destroy_secret_id, other_role)).status, 204U);
        auto unknown = request(named("web"), R"({"secret_id_accessor":"no-such-accessor"})");
        EXPECT_EQ((co_await serve(roles(), &Roles::destroy_secret_id, unknown)).status, 204U);
        EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_secret_ids"), 1);

        // The same body as for "batch", now under the role that the secret id was issued for.
        auto owner = request(named("web"), body);
        EXPECT_EQ((co_await serve(roles(), &Roles::destroy_secret_id, owner)).status, 204U);
        EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_secret_ids"), 0);
    });
}

TEST_F(AppRoleTest, ListingIgnoresItsQueryButRefusesARepeatedMember) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        auto empty = request();
        EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, empty)).body, R"({"data":{"keys":[]}})");
        co_await create("web", json::object());
        co_await create("batch", json::object());
        // The values change nothing in the answer, and members the handler does not know are
        // accepted. "batch" is listed first although "web" was created before it.
        for (const char* query : {"", "list=true", "list=anything&other=1"}) {
            auto call = request();
            call.query = query;
            EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, call)).body, R"({"data":{"keys":["batch","web"]}})") << query;
        }
        // The query is still parsed, though its values are not used: a member given twice is
        // refused with 400.
        auto repeated = request();
        repeated.query = "list=true&list=false";
        EXPECT_EQ((co_await serve(roles(), &Roles::list_roles, repeated)).status, 400U);
    });
}

TEST_F(AppRoleTest, DeletedRoleTakesItsSecretIdsAndLoginsWithIt) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        co_await create("web", json::object());
        // Both credentials are fetched while the role exists, so that the login below can present
        // a pair that was valid until the deletion.
        const std::string id = co_await role_id("web");
        const std::string secret = (co_await secret_id("web", json::object()))["secret_id"].get<std::string>();
        auto remove = request(named("web"));
        EXPECT_EQ((co_await serve(roles(), &Roles::delete_role, remove)).status, 204U);
        // No call destroys the secret id, so its row must go together with the role's.
        EXPECT_EQ(file_.count("SELECT COUNT(*) FROM app_secret_ids"), 0);
        EXPECT_EQ((co_await login(credentials(id, secret))).status, 403U);
        // Deleting a role that is already gone answers 204 too, so a caller can repeat the
        // request.
        auto again = request(named("web"));
        EXPECT_EQ((co_await serve(roles(), &Roles::delete_role, again)).status, 204U);
    });
}

TEST_F(AppRoleTest, LoginAnswersTheRolesTokenAndRecordsTheRoleNameAsEntity) {
    const json settings = {{"token_ttl", 90}, {"token_policies", {"deploy"}}};
    const std::vector<std::string> methods{"PUT", "POST"};
    // A braced list with one string makes the array ["deploy"], whereas the list of one pair below
    // makes an object.
    const json policies = {"deploy"};
    const json metadata = {{"role_name", "web"}};
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        co_await create("web", settings);
        const std::string id = co_await role_id("web");
        const std::string secret = (co_await secret_id("web", json::object()))["secret_id"].get<std::string>();
        // The secret id was issued without a use limit, so it serves for both methods.
        for (const std::string& method : methods) {
            const http::Response answer = co_await login(credentials(id, secret), method);
            EXPECT_EQ(answer.status, 200U) << answer.body;
            const json auth = json_of(answer)["auth"];
            EXPECT_EQ(auth["renewable"], true);
            // The lease is the role's token_ttl, not the default of 3600.
            EXPECT_EQ(auth["lease_duration"], 90);
            EXPECT_EQ(auth["policies"], policies);
            EXPECT_EQ(auth["metadata"], metadata);
            const auto token = take(co_await store.lookup_app_token(crypto::sha256(auth["client_token"].get<std::string>())));
            // The fallback text turns a missing record into a failed comparison, instead of
            // reading through an empty optional.
            EXPECT_EQ(token ? token->entity : "(not stored)", "web");
        }
    });
}

TEST_F(AppRoleTest, SecretIdUsesAreSpentOnePerLogin) {
    const std::vector<int> limits{1, 3};
    with_app([&](database::Database&) -> asio::awaitable<void> {
        co_await create("web", json::object());
        const std::string id = co_await role_id("web");
        // With a limit of 3, three logins succeed and the fourth is refused; with a limit of 1 the
        // second already is. Each limit gets a new secret id of the same role, so the counts do
        // not mix.
        for (const int uses : limits) {
            const std::string secret = (co_await secret_id("web", member("num_uses", uses)))["secret_id"].get<std::string>();
            for (int i = 0; i < uses; ++i) EXPECT_EQ((co_await login(credentials(id, secret))).status, 200U) << uses;
            const http::Response spent = co_await login(credentials(id, secret));
            EXPECT_EQ(spent.status, 403U);
            // A spent secret id gets the same wording as an unknown role in LoginRefusals, so the
            // answer does not tell which part was wrong.
            EXPECT_EQ(spent.body, R"("Forbidden: invalid role_id or secret_id")");
        }
        const std::string unlimited = (co_await secret_id("web", json::object()))["secret_id"].get<std::string>();
        // Five logins go beyond the largest limit tried above. Without num_uses the stored count
        // is -1, which must not be counted down to a refusal.
        for (int i = 0; i < 5; ++i) EXPECT_EQ((co_await login(credentials(id, unlimited))).status, 200U);
    });
}

json without_secret_id(const std::string& role_id) { return member("role_id", role_id); }

// The bodies differ in how the secret_id is lacking, the member left out or null among them;
// LoginRefusals expects the same answer for each.
std::vector<json> missing_secret_ids(const std::string& role_id) {
    return {without_secret_id(role_id), credentials(role_id, ""), {{"role_id", role_id}, {"secret_id", nullptr}}};
}

TEST_F(AppRoleTest, LoginRefusals) {
    with_app([&](database::Database&) -> asio::awaitable<void> {
        co_await create("web", json::object());
        co_await create("batch", json::object());
        const std::string web_id = co_await role_id("web");
        const std::string batch_secret = (co_await secret_id("batch", json::object()))["secret_id"].get<std::string>();

        // The secret id is valid, but for "batch": it must belong to the role whose role_id comes
        // with it.
        const http::Response foreign = co_await login(credentials(web_id, batch_secret));
        EXPECT_EQ(foreign.status, 403U);
        // This body has no secret_id either, yet the answer is 403 and not the 400 below: whether
        // a secret_id is required depends on the role, so the role has to be found first.
        const http::Response unknown = co_await login(without_secret_id("no-such-role"));
        EXPECT_EQ(unknown.status, 403U);
        EXPECT_EQ(unknown.body, R"("Forbidden: invalid role_id or secret_id")");
        for (const json& body : missing_secret_ids(web_id)) {
            const http::Response missing = co_await login(body);
            EXPECT_EQ(missing.status, 400U) << body;
            EXPECT_EQ(missing.body, R"("Bad Request: secret_id is required when bind_secret_id is true")");
        }
        // Built by hand, because login() takes a JSON value and so can send only well-formed text.
        auto garbage = request({}, "not json");
        const http::Response unreadable = co_await serve(ep::AppRoleLogin{database(), database(), 0}, &ep::AppRoleLogin::login, garbage);
        EXPECT_EQ(unreadable.status, 400U);
        // Only the start is compared, since the text after it describes the particular parse
        // error.
        EXPECT_TRUE(unreadable.body.starts_with(R"("Bad Request: invalid AppRole login body: )")) << unreadable.body;
    });
}

TEST_F(AppRoleTest, RoleWithoutBoundSecretIdIgnoresAnyPresentedOne) {
    with_app([&](database::Database& store) -> asio::awaitable<void> {
        // The token_ttl of 0 makes the issued tokens endless, which the lease and the stored
        // expiry below both show as 0.
        co_await create("open", json::parse(R"({"bind_secret_id":false,"token_ttl":0})"));
        const std::string id = co_await role_id("open");
        // The second body carries a secret_id that was never issued; both must log in, as the role
        // does not ask for one.
        const std::vector<json> bodies{without_secret_id(id), credentials(id, "wrong")};
        for (const json& body : bodies) {
            const http::Response answer = co_await login(body);
            EXPECT_EQ(answer.status, 200U) << body;
            const json auth = json_of(answer)["auth"];
            EXPECT_EQ(auth["lease_duration"], 0);
            const auto token = take(co_await store.lookup_app_token(crypto::sha256(auth["client_token"].get<std::string>())));
            // A missing record yields -1, which cannot pass for the expected 0.
            EXPECT_EQ(token ? token->expiry : -1, 0);
        }
    });
}

}  // namespace
}  // namespace sentrel
