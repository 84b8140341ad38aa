// Administrator authority that a realm administrator must not be able to take, end to end
// against the binary on each credential store: identities with one holder (racing writers
// included), administration logins given only by administrators of "_", deletions that end the
// administration login, the last super administrator that stays, and TOTP changes bounded by
// where a user name logs in.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/admin_server.hpp"
#include "support/http_client.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

constexpr const char* super_password = "super admin secret";

std::string key_path(const std::string& name) { return std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/" + name; }

json realm_body(const std::string& id) {
    return {{"id", id},
            {"auth_params", {{"username_password_params", {{"allow_expired_passwords", false}}}}},
            {"session_max_age_seconds", 3600},
            {"session_max_stale_age_seconds", 3600}};
}

json credential_body(const std::string& username, const std::string& password) {
    return {{"realm", "ignored"}, {"username", username}, {"change_password", false},
            {"password_input", {{"plaintext", password}}}};
}

const std::string identity_taken = "Conflict: another administrator already holds this identity";
const std::string last_super_admin = "Conflict: the last super administrator cannot be removed";

std::string login_not_given(const std::string& login) {
    return "Forbidden: Only administrators of realm '_' can give the login '" + login + "' to an administrator";
}

// One request as it goes on the wire, on a connection that closes after it.
struct RawRequest {
    std::string cookie;
    std::string method;
    std::string path;
    std::optional<json> body = std::nullopt;

    std::string bytes() const {
        const std::string content = body ? body->dump() : "";
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: _ea_=" + cookie +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) +
               "\r\n\r\n" + content;
    }
};

// The status and body of a whole answer that was not chunked; status 0 when it is not one.
HttpReply parse_reply(const std::optional<std::string>& raw) {
    HttpReply reply;
    const auto head_end = raw ? raw->find("\r\n\r\n") : std::string::npos;
    if (head_end == std::string::npos || !raw->starts_with("HTTP/1.1 ")) return reply;
    reply.status = std::stoi(raw->substr(9, 3));
    reply.body = raw->substr(head_end + 4);
    return reply;
}

// Sends both requests at the same moment, on connections opened beforehand, as two clients
// racing each other would.
std::pair<HttpReply, HttpReply> at_once(unsigned short port, const RawRequest& first, const RawRequest& second) {
    RawTcp first_connection(port);
    RawTcp second_connection(port);
    const std::string first_bytes = first.bytes();
    const std::string second_bytes = second.bytes();
    EXPECT_TRUE(first_connection.send(first_bytes) && second_connection.send(second_bytes));
    auto first_reply = parse_reply(first_connection.receive_until_closed(std::chrono::seconds(20)));
    auto second_reply = parse_reply(second_connection.receive_until_closed(std::chrono::seconds(20)));
    return {std::move(first_reply), std::move(second_reply)};
}

// Exactly one of two racing writes succeeded; the other is refused with `refusal`.
void expect_one_success(const std::pair<HttpReply, HttpReply>& replies, int success, const std::string& refusal,
                        const std::string& context) {
    const auto& [first, second] = replies;
    const bool first_won = first.status == success && second.status == 409 && second.body == json(refusal).dump();
    const bool second_won = second.status == success && first.status == 409 && first.body == json(refusal).dump();
    EXPECT_TRUE(first_won || second_won) << context << ": " << first.status << " " << first.body << " and "
                                         << second.status << " " << second.body;
}

// A server with realms r1 and r2, its super administrator "admin" and the realm administrator
// "ra1" of r1, both logged in.
class IdentityAuthority : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        std::unique_ptr<StorePlace> sessions;
        ASSERT_NO_FATAL_FAILURE(
            make_test_store_places(GetParam(), GetParam(), dir_, redis_databases::serialised, store_, sessions));
        if (IsSkipped()) return;
        process_ = std::make_unique<SentrelProcess>(
            dir_, SentrelConfig{.root_keys = "login_rate_limit_burst = 100000\n",
                                .tables = "[session_jwt_params]\njwt_ec_private_key = \"" +
                                          key_path("es256_private.pem") + "\"\njwt_ec_public_key = \"" +
                                          key_path("es256_public.pem") + "\"\n\n" +
                                          store_->table("database_params"),
                                .log_level = "info",
                                .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", super_password}}});
        ASSERT_TRUE(process_->start()) << process_->stderr_text();
        ASSERT_TRUE(process_->wait_for_stdout("Starting the HTTPS Auth auth server...")) << process_->stdout_text();
        super_ = login("_", "admin", super_password);
        ASSERT_FALSE(super_.empty());
        for (const char* realm : {"r1", "r2"}) ASSERT_EQ(as_super("POST", "/admins/realms", realm_body(realm)).status, 201);
        make_admin_login(super_, "ra1", {"r1"});
        ra1_ = login("_", "ra1", "ra1-pw");
        ASSERT_FALSE(ra1_.empty());
    }

    // An administrator of `realms` created by `creator`, with a credential "<id>-pw" in "_",
    // which only the super administrator may create.
    void make_admin_login(const std::string& creator, const std::string& id, const std::vector<std::string>& realms) {
        ASSERT_EQ(call(creator, "POST", "/admins", json{{"id", id}, {"realms", realms}}).status, 201);
        ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential_body(id, id + "-pw")).status, 201);
    }

    // Makes `id` a super administrator again, with its login "_" `password`, whatever a removal
    // left of it, by the super administrator `by`; answers its new session.
    std::string restore_super_admin(const std::string& by, const std::string& id, const std::string& password) {
        (void)call(by, "DELETE", "/admins/" + id);
        (void)call(by, "DELETE", "/realms/_/userpass/" + id);
        EXPECT_EQ(call(by, "POST", "/admins", json{{"id", id}, {"realms", {"_"}}}).status, 201);
        EXPECT_EQ(call(by, "POST", "/realms/_/userpass", credential_body(id, password)).status, 201);
        return login("_", id, password);
    }

    HttpReply login_reply(const std::string& realm, const std::string& user, const std::string& password) {
        return curl(process_->url("/login?realm=" + realm), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                             "Content-Type: application/json", "--data-binary", "{}"});
    }
    // The session cookie's value; empty when the login did not end in a session.
    std::string login(const std::string& realm, const std::string& user, const std::string& password) {
        const auto cookie = login_reply(realm, user, password).header("Set-Cookie");
        if (!cookie || !cookie->starts_with("_ea_=")) return {};
        return cookie->substr(5, cookie->find(';') - 5);
    }

    HttpReply call(const std::string& cookie, const std::string& method, const std::string& path,
                   const std::optional<json>& body = std::nullopt) {
        std::vector<std::string> arguments{"-X", method, "-H", "Cookie: _ea_=" + cookie};
        if (body) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
        return curl(process_->url(path), arguments);
    }
    HttpReply as_super(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
        return call(super_, method, path, body);
    }
    HttpReply as_ra1(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
        return call(ra1_, method, path, body);
    }

    // The super administrator is still itself: only super administrators list administrators.
    void expect_super_keeps_its_authority() {
        const auto listed = as_super("GET", "/admins");
        EXPECT_EQ(listed.status, 200) << listed.body;
    }

    TempDir dir_;
    std::unique_ptr<StorePlace> store_;
    std::unique_ptr<SentrelProcess> process_;
    std::string super_;
    std::string ra1_;
};

INSTANTIATE_TEST_SUITE_P(Stores, IdentityAuthority,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres, StoreKind::MySql),
                         [](const auto& info) { return store_kind_name(info.param); });

TEST_P(IdentityAuthority, NoSecondHolderOfAnAdministratorIdentity) {
    // The super administrator takes an identity under every scheme; its own record keeps them.
    const json identities = {{"userpass", "admin"},
                             {"jwt", "admin-subject"},
                             {"fido2", "admin-key"},
                             {"digital_credentials", {{"issuer", "wallet"}, {"subject", "42"}}},
                             {"client_certificate", "CN=admin"}};
    json super_record = {{"id", "admin"}, {"realms", {"_"}}};
    super_record.update(identities);
    const auto kept = as_super("PUT", "/admins/admin", super_record);
    ASSERT_EQ(kept.status, 200) << kept.body;

    ASSERT_EQ(as_ra1("POST", "/admins", json{{"id", "bbb"}, {"realms", {"r1"}}}).status, 201);
    for (const auto& [scheme, value] : identities.items()) {
        SCOPED_TRACE(scheme);
        // "aaa" sorts before "admin": the row a store without order would return first.
        expect_refusal(as_ra1("POST", "/admins", json{{"id", "aaa"}, {"realms", {"r1"}}, {scheme, value}}), 409,
                       identity_taken);
        expect_refusal(as_ra1("PUT", "/admins/bbb", json{{"id", "bbb"}, {"realms", {"r1"}}, {scheme, value}}), 409,
                       identity_taken);
        // A super administrator gets no second holder either.
        expect_refusal(as_super("POST", "/admins", json{{"id", "aaa"}, {"realms", json::array()}, {scheme, value}}),
                       409, identity_taken);
    }
    EXPECT_EQ(as_super("GET", "/admins/aaa").status, 400);
    // Identities nobody holds are the realm administrator's to give.
    const auto own = as_ra1("POST", "/admins", json{{"id", "aaa"}, {"realms", {"r1"}}, {"userpass", "aaa"},
                                                    {"jwt", "aaa-subject"}});
    EXPECT_EQ(own.status, 201) << own.body;
    // A store may cut a text at a NUL byte; whatever it answers, no shadow comes of it.
    const json cut_identity = {{"id", "aab"}, {"realms", {"r1"}}, {"userpass", std::string("admin\0", 6)}};
    const auto cut = as_ra1("POST", "/admins", cut_identity);
    EXPECT_NE(cut.status, 0);
    expect_super_keeps_its_authority();
}

TEST_P(IdentityAuthority, ASharedIdentityInAnOlderStoreResolvesToTheSubjectsRecord) {
    // Rows that an older version accepted: "aaa" holds the super administrator's password
    // identity and sorts before it.
    store_->sql("INSERT INTO admin (id, userpass) VALUES ('aaa', 'admin')");
    store_->sql("INSERT INTO admin_realms (admin_id, realm_id) VALUES ('aaa', 'r1')");
    expect_super_keeps_its_authority();
    EXPECT_EQ(as_ra1("GET", "/admins").status, 403);

    // Deleting the shadow leaves the super administrator its login.
    EXPECT_EQ(as_ra1("DELETE", "/admins/aaa").status, 204);
    EXPECT_FALSE(login("_", "admin", super_password).empty());
    expect_super_keeps_its_authority();

    // Two holders, neither named like the subject: the session is nobody's.
    store_->sql("INSERT INTO admin (id, userpass) VALUES ('x1', 'shared'), ('x2', 'shared')");
    ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential_body("shared", "shared-pw")).status, 201);
    const std::string shared = login("_", "shared", "shared-pw");
    ASSERT_FALSE(shared.empty());
    expect_refusal(call(shared, "GET", "/admins/realms"), 401,
                   "Session error: No admin found for the given auth scheme and value");
}

TEST_P(IdentityAuthority, DeletingAnAdministratorEndsItsAdministrationLogin) {
    make_admin_login(ra1_, "ra2", {"r1"});
    ASSERT_FALSE(login("_", "ra2", "ra2-pw").empty());
    EXPECT_EQ(as_ra1("DELETE", "/admins/ra2").status, 204);
    EXPECT_EQ(login_reply("_", "ra2", "ra2-pw").status, 401);
    EXPECT_EQ(as_super("GET", "/realms/_/userpass/ra2").status, 400);
    // A later record naming the old login revives nothing.
    ASSERT_EQ(as_ra1("POST", "/admins", json{{"id", "ra2b"}, {"realms", {"r1"}}, {"userpass", "ra2"}}).status, 201);
    EXPECT_EQ(login_reply("_", "ra2", "ra2-pw").status, 401);

    // Credentials of realms the caller does not manage stay.
    make_admin_login(ra1_, "ra3", {"r1"});
    ASSERT_EQ(as_super("POST", "/realms/r2/userpass", credential_body("ra3", "in-r2")).status, 201);
    EXPECT_EQ(as_ra1("DELETE", "/admins/ra3").status, 204);
    EXPECT_EQ(login_reply("_", "ra3", "ra3-pw").status, 401);
    EXPECT_FALSE(login("r2", "ra3", "in-r2").empty());

    // The super administrator's deletion does the same.
    make_admin_login(super_, "drift", {});
    EXPECT_EQ(as_super("DELETE", "/admins/drift").status, 204);
    EXPECT_EQ(login_reply("_", "drift", "drift-pw").status, 401);
    expect_super_keeps_its_authority();
}

TEST_P(IdentityAuthority, TotpChangesStayWithinTheCallersRealms) {
    // carol is a user of r2, which ra1 does not administer.
    ASSERT_EQ(as_super("POST", "/realms/r2/userpass", credential_body("carol", "carol-pw")).status, 201);
    const auto generated = as_ra1("POST", "/realms/r1/totp/generate", json{{"username", "carol"}});
    ASSERT_EQ(generated.status, 200) << generated.body;
    const std::string secret = json::parse(generated.body)["secret_base32"];
    const std::string beyond = "Forbidden: Cannot change the TOTP settings of 'carol': it has credentials in a realm "
                               "you don't administer";
    const json enrolled = {{"totp_enabled", true}, {"totp_secret", secret}};

    json carol = {{"id", "carol"}, {"realms", {"r1"}}, {"userpass", "carol"}};
    carol.update(enrolled);
    expect_refusal(as_ra1("POST", "/admins", carol), 403, beyond);
    ASSERT_EQ(as_ra1("POST", "/admins", json{{"id", "carol"}, {"realms", {"r1"}}, {"userpass", "carol"}}).status, 201);
    expect_refusal(as_ra1("PUT", "/admins/carol", carol), 403, beyond);
    expect_refusal(as_ra1("POST", "/realms/r1/totp/verify",
                          json{{"username", "carol"}, {"token", totp_code_now(secret, "carol")}, {"secret", secret}}),
                   403, beyond);
    EXPECT_FALSE(login("r2", "carol", "carol-pw").empty());

    // An administrator of no realm is out of reach too, through its administration login.
    make_admin_login(super_, "zed", {});
    expect_refusal(as_ra1("DELETE", "/realms/r1/totp/zed"), 403,
                   "Forbidden: Cannot change the TOTP settings of 'zed': it has credentials in a realm you don't "
                   "administer");

    // The super administrator may; ra1 can then not clear it, though the record lists no realm.
    EXPECT_EQ(as_ra1("DELETE", "/admins/carol").status, 204);
    carol["realms"] = json::array();
    const auto by_super = as_super("POST", "/admins", carol);
    ASSERT_EQ(by_super.status, 201) << by_super.body;
    EXPECT_EQ(login_reply("r2", "carol", "carol-pw").body, R"({"next_step":"TotpRequired","session_id":null})");
    expect_refusal(as_ra1("DELETE", "/realms/r1/totp/carol"), 403, beyond);
    EXPECT_EQ(as_super("DELETE", "/realms/r2/totp/carol").status, 204);
    EXPECT_FALSE(login("r2", "carol", "carol-pw").empty());

    // Its own administrators' TOTP stays the realm administrator's to manage.
    make_admin_login(ra1_, "tina", {"r1"});
    const auto verified = as_ra1("POST", "/realms/r1/totp/verify",
                                 json{{"username", "tina"}, {"token", totp_code_now(secret, "tina")}, {"secret", secret}});
    EXPECT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(login_reply("_", "tina", "tina-pw").body, R"({"next_step":"TotpRequired","session_id":null})");
    EXPECT_EQ(as_ra1("DELETE", "/realms/r1/totp/tina").status, 204);
    EXPECT_FALSE(login("_", "tina", "tina-pw").empty());
}

TEST_P(IdentityAuthority, OnlyAdministratorsOfTheAdministrationRealmGiveItsLogins) {
    // Logins of "_": "zed" that no record holds, "mine" held by ra1's record m1, "theirs" held by
    // t1 of r2, which ra1 does not manage; "fresh" and "fresh2" name no login yet.
    ASSERT_EQ(as_ra1("POST", "/admins", json{{"id", "m1"}, {"realms", {"r1"}}, {"userpass", "mine"}}).status, 201);
    ASSERT_EQ(as_ra1("POST", "/admins", json{{"id", "m2"}, {"realms", {"r1"}}}).status, 201);
    ASSERT_EQ(as_super("POST", "/admins", json{{"id", "t1"}, {"realms", {"r2"}}, {"userpass", "theirs"}}).status, 201);
    for (const std::string user : {"zed", "mine", "theirs"}) {
        ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential_body(user, user + "-pw")).status, 201);
    }
    struct Cell {
        bool super;
        std::string method;
        std::string path;
        json body;
        int status;
        std::string refusal{};
    };
    const auto record = [](const std::string& id, const json& realms, const std::string& userpass) {
        return json{{"id", id}, {"realms", realms}, {"userpass", userpass}};
    };
    const Cell cells[] = {
        {false, "POST", "/admins", record("n1", {"r1"}, "zed"), 403, login_not_given("zed")},
        {false, "PUT", "/admins/m2", record("m2", {"r1"}, "zed"), 403, login_not_given("zed")},
        {false, "POST", "/admins", record("n2", {"r1"}, "mine"), 409, identity_taken},
        {false, "PUT", "/admins/m1", record("m1", {"r1"}, "mine"), 200},
        {false, "POST", "/admins", record("n3", {"r1"}, "theirs"), 409, identity_taken},
        {false, "PUT", "/admins/m2", record("m2", {"r1"}, "theirs"), 409, identity_taken},
        {false, "POST", "/admins", record("n4", {"r1"}, "fresh"), 201},
        {false, "PUT", "/admins/m2", record("m2", {"r1"}, "fresh2"), 200},
        {true, "POST", "/admins", record("n5", json::array(), "fresh3"), 201},
        {true, "PUT", "/admins/n5", record("n5", json::array(), "zed"), 200},
    };
    for (const Cell& cell : cells) {
        const auto reply = call(cell.super ? super_ : ra1_, cell.method, cell.path, cell.body);
        const std::string context = (cell.super ? "super " : "ra1 ") + cell.method + " " + cell.body.dump();
        EXPECT_EQ(reply.status, cell.status) << context << ": " << reply.body;
        if (!cell.refusal.empty()) {
            EXPECT_EQ(reply.body, json(cell.refusal).dump()) << context;
        }
    }
    // The refusals wrote nothing: no record n1, and m2 did not keep "zed".
    EXPECT_EQ(as_super("GET", "/admins/n1").status, 400);
    EXPECT_EQ(json::parse(as_ra1("GET", "/admins/m2").body)["userpass"], "fresh2");

    // Nor can a TOTP secret be planted on an administration login through a record given it.
    ASSERT_EQ(as_super("POST", "/realms/_/userpass", credential_body("yan", "yan-pw")).status, 201);
    expect_refusal(as_ra1("POST", "/admins", record("yan", {"r1"}, "yan")), 403, login_not_given("yan"));
    const auto generated = as_ra1("POST", "/realms/r1/totp/generate", json{{"username", "yan"}});
    ASSERT_EQ(generated.status, 200) << generated.body;
    const std::string secret = json::parse(generated.body)["secret_base32"];
    EXPECT_EQ(as_ra1("POST", "/realms/r1/totp/verify",
                     json{{"username", "yan"}, {"token", totp_code_now(secret, "yan")}, {"secret", secret}})
                  .status,
              403);
    EXPECT_FALSE(login("_", "yan", "yan-pw").empty()) << "yan still logs in without a code";
}

TEST_P(IdentityAuthority, RacingWritersGiveAnIdentityOnce) {
    constexpr int rounds = 30;
    const auto record = [](const std::string& id, const std::string& userpass) {
        return json{{"id", id}, {"realms", json::array()}, {"userpass", userpass}};
    };
    for (int round = 0; round < rounds; ++round) {
        const std::string both = "both-" + std::to_string(round);
        expect_one_success(at_once(process_->port(), {super_, "POST", "/admins", record(both + "-a", both)},
                                   {super_, "POST", "/admins", record(both + "-b", both)}),
                           201, identity_taken, "two creations, round " + std::to_string(round));

        const std::string mixed = "mixed-" + std::to_string(round);
        ASSERT_EQ(as_super("POST", "/admins", json{{"id", mixed + "-a"}, {"realms", json::array()}}).status, 201);
        const auto [replaced, created] =
            at_once(process_->port(), {super_, "PUT", "/admins/" + mixed + "-a", record(mixed + "-a", mixed)},
                    {super_, "POST", "/admins", record(mixed + "-b", mixed)});
        const bool replacement_won = replaced.status == 200 && created.status == 409;
        const bool creation_won = created.status == 201 && replaced.status == 409;
        EXPECT_TRUE(replacement_won || creation_won)
            << "a replacement and a creation, round " << round << ": " << replaced.status << " " << replaced.body
            << " and " << created.status << " " << created.body;
    }
    expect_super_keeps_its_authority();
}

TEST_P(IdentityAuthority, TheLastSuperAdministratorAbleToLogInStays) {
    struct Removal {
        std::string method;
        std::string path;
        std::optional<json> body;
        bool removes_every_super_admin = false;
    };
    const Removal removals[] = {
        {"DELETE", "/admins/admin", std::nullopt},
        {"PUT", "/admins/admin", json{{"id", "admin"}, {"realms", json::array()}, {"userpass", "admin"}}},
        {"PUT", "/admins/admin", json{{"id", "admin"}, {"realms", {"_"}}, {"userpass", "nobody"}}},
        {"PUT", "/admins/admin", json{{"id", "admin"}, {"realms", {"_"}}}},
        {"DELETE", "/admins/admin/realms/_", std::nullopt},
        {"DELETE", "/realms/_/userpass/admin", std::nullopt},
        {"DELETE", "/admins/realms/_", std::nullopt, true},
    };
    // A record listed in "_" whose userpass names no login does not count.
    ASSERT_EQ(as_super("POST", "/admins", json{{"id", "ghost"}, {"realms", {"_"}}, {"userpass", "ghost"}}).status, 201);
    for (const Removal& removal : removals) {
        const std::string context = removal.method + " " + removal.path + (removal.body ? " " + removal.body->dump() : "");
        expect_refusal(as_super(removal.method, removal.path, removal.body), 409, last_super_admin);
        EXPECT_FALSE(login("_", "admin", super_password).empty()) << context;
        expect_super_keeps_its_authority();
    }

    // With a second super administrator, each removal but that of realm "_" goes through.
    make_admin_login(super_, "boss", {"_"});
    std::string boss = login("_", "boss", "boss-pw");
    ASSERT_FALSE(boss.empty());
    for (const Removal& removal : removals) {
        const std::string context = removal.method + " " + removal.path + (removal.body ? " " + removal.body->dump() : "");
        const auto reply = as_super(removal.method, removal.path, removal.body);
        if (removal.removes_every_super_admin) {
            expect_refusal(reply, 409, last_super_admin);
            continue;
        }
        EXPECT_TRUE(reply.status == 200 || reply.status == 204) << context << ": " << reply.status << " " << reply.body;
        super_ = restore_super_admin(boss, "admin", super_password);
        ASSERT_FALSE(super_.empty()) << context;
    }
    expect_super_keeps_its_authority();
}

TEST_P(IdentityAuthority, RacingRemovalsLeaveOneSuperAdministrator) {
    make_admin_login(super_, "boss", {"_"});
    std::string boss = login("_", "boss", "boss-pw");
    ASSERT_FALSE(boss.empty());
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        const auto replies =
            at_once(process_->port(), {super_, "DELETE", "/admins/admin"}, {boss, "DELETE", "/admins/boss"});
        expect_one_success(replies, 204, last_super_admin, "round " + std::to_string(round));
        if (replies.first.status == 204) {
            super_ = restore_super_admin(boss, "admin", super_password);
        } else {
            boss = restore_super_admin(super_, "boss", "boss-pw");
        }
        ASSERT_FALSE(super_.empty() || boss.empty()) << "round " << round;
    }
    expect_super_keeps_its_authority();
}

TEST_P(IdentityAuthority, TotpVerificationNeedsAnAdministratorRecord) {
    ASSERT_EQ(as_ra1("POST", "/realms/r1/userpass", credential_body("olga", "olga-pw")).status, 201);
    ASSERT_EQ(as_ra1("POST", "/admins", json{{"id", "keyless"}, {"realms", {"r1"}}}).status, 201);
    const auto generated = as_ra1("POST", "/realms/r1/totp/generate", json{{"username", "olga"}});
    ASSERT_EQ(generated.status, 200) << generated.body;
    const std::string secret = json::parse(generated.body)["secret_base32"];
    // A user of the realm, a name known nowhere, a record without a password or JWT identity.
    for (const std::string user : {"olga", "nobody", "keyless"}) {
        const std::string refusal = user == "keyless"
                                        ? "Bad Request: Admin 'keyless' has no login identity; set its userpass first"
                                        : "Bad Request: Admin '" + user + "' not found";
        expect_refusal(as_ra1("POST", "/realms/r1/totp/verify",
                              json{{"username", user}, {"token", totp_code_now(secret, user)}, {"secret", secret}}),
                       400, refusal);
        EXPECT_EQ(as_ra1("DELETE", "/realms/r1/totp/" + user).status, 204) << "disabling stays idempotent";
    }
    EXPECT_FALSE(login("r1", "olga", "olga-pw").empty());
}

}  // namespace
}  // namespace sentrel::e2e
