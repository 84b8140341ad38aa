// A session ends with what granted it, on each pair of stores: replacing a user's credential
// (a new password, or new roles only), deleting it, deleting its realm, deleting the
// administrator whose login it is, and resetting a super administrator's password from the
// command line each end the sessions of that login before the answer, gone from the store, while
// another user's session lives on. The caller's own session survives its own password change. A
// login whose password was checked against a hash replaced meanwhile keeps no session; on SQLite
// a server killed right after a deletion brings none back, and a reset whose sessions cannot be
// ended says so.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "support/admin_server.hpp"
#include "support/http_client.hpp"
#include "support/key_set_server.hpp"
#include "support/run_process.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/store_places.hpp"
#include "support/test_tokens.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

constexpr const char* admin_password = "initial-admin-password";

json credential_body(const std::string& username, const std::string& password) {
    return {{"realm", "ignored"}, {"username", username}, {"change_password", false}, {"roles", {"user"}},
            {"password_input", {{"plaintext", password}}}};
}

// The credential store is the session store's kind, SQLite beside Redis sessions.
class GrantChanges : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        const StoreKind kind = GetParam();
        std::string service_url;
        if (const char* variable = store_service_variable(kind)) SENTREL_REQUIRE_SERVICE(variable, service_url);
        sessions_ = make_store_place(kind, dir_, service_url, redis_databases::grant_changes);
        if (kind == StoreKind::Redis) credentials_ = make_store_place(StoreKind::Sqlite, dir_, "");
        StorePlace& credentials = credentials_ ? *credentials_ : *sessions_;
        process_ = std::make_unique<SentrelProcess>(
            dir_, SentrelConfig{.root_keys = "login_rate_limit_burst = 100000\nkey_set_allowed_networks = [\"127.0.0.0/8\"]\n",
                                .tables = credentials.table("database_params") + sessions_->table("sessions_store_params"),
                                .log_level = "info"});
        ASSERT_TRUE(process_->start()) << process_->stderr_text();
        super_ = log_in("_", "admin", admin_password);
        ASSERT_FALSE(super_.empty());
    }

    // The session cookie's value; empty when refused.
    std::string log_in(const std::string& realm, const std::string& user, const std::string& password) {
        const auto reply = login_reply(realm, user, password);
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        if (reply.status != 200 || !cookie.starts_with("_ea_=")) return {};
        return cookie.substr(5, cookie.find(';') - 5);
    }
    HttpReply login_reply(const std::string& realm, const std::string& user, const std::string& password) {
        return curl(process_->url("/login?realm=" + realm), {"-X", "POST", "-u", user + ":" + password, "-H",
                                                             "Content-Type: application/json", "--data-binary", "{}"});
    }
    HttpReply call(const std::string& cookie, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
        std::vector<std::string> arguments{"-X", method, "-H", "Cookie: _ea_=" + cookie};
        if (!body.is_null()) {
            arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
        }
        return curl(process_->url(path), arguments);
    }
    int whoami(const std::string& cookie) { return call(cookie, "GET", "/whoami?realm=_").status; }
    std::int64_t stored(const std::string& cookie) { return sessions_->sessions_with_id(crypto::sha256_hex(cookie)); }

    // Realm `realm` with the users alice and bob, each signed in; their cookies.
    std::pair<std::string, std::string> realm_with_sessions(const std::string& realm) {
        EXPECT_EQ(call(super_, "POST", "/admins/realms", realm_body(realm)).status, 201);
        for (const char* user : {"alice", "bob"}) {
            EXPECT_EQ(call(super_, "POST", "/realms/" + realm + "/userpass",
                           credential_body(user, std::string(user) + "-pw"))
                          .status,
                      201);
        }
        return {log_in(realm, "alice", "alice-pw"), log_in(realm, "bob", "bob-pw")};
    }

    TempDir dir_;
    std::unique_ptr<StorePlace> sessions_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<SentrelProcess> process_;
    std::string super_;
};

TEST_P(GrantChanges, EachEndsTheSessionsOfWhatItChanged) {
    struct Change {
        const char* name;
        // Called with the realm, alice's cookie and bob's: the write, answering its status.
        std::function<int(const std::string&)> write;
        int status;
        // bob's session is in the realm too: a realm's deletion ends it, so the control then is
        // a session of another realm.
        bool ends_realm = false;
    };
    const std::vector<Change> changes = {
        {"credential replaced",
         [&](const std::string& realm) {
             return call(super_, "PUT", "/realms/" + realm + "/userpass/alice", credential_body("alice", "new-pw")).status;
         },
         200},
        {"roles replaced, password kept",
         [&](const std::string& realm) {
             return call(super_, "PUT", "/realms/" + realm + "/userpass/alice",
                         json{{"realm", realm}, {"username", "alice"}, {"change_password", false}, {"roles", {"other"}}})
                 .status;
         },
         200},
        {"credential deleted",
         [&](const std::string& realm) { return call(super_, "DELETE", "/realms/" + realm + "/userpass/alice").status; },
         204},
        {"realm deleted", [&](const std::string& realm) { return call(super_, "DELETE", "/admins/realms/" + realm).status; },
         204, true},
    };
    const auto [control, unused] = realm_with_sessions("control");
    int index = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string realm = "r" + std::to_string(++index);
        const auto [alice, bob] = realm_with_sessions(realm);
        ASSERT_EQ(whoami(alice), 200);
        ASSERT_EQ(stored(alice), 1);

        EXPECT_EQ(change.write(realm), change.status);
        EXPECT_EQ(stored(alice), 0);
        EXPECT_EQ(whoami(alice), 401);
        EXPECT_EQ(whoami(control), 200);
        EXPECT_EQ(whoami(change.ends_realm ? control : bob), 200);
        if (change.ends_realm) {
            EXPECT_EQ(stored(bob), 0);
        }
        EXPECT_EQ(whoami(super_), 200);
    }
}

// A realm that stops taking passwords, or drops a provider, ends the sessions they opened and no
// other; realm "_" keeps its password logins while no super administrator could log in without.
TEST_P(GrantChanges, ARealmThatStopsOfferingAWayInEndsTheSessionsItGave) {
    const TestKey signer(TestKeyKind::Rsa);
    KeySetServer keys;
    keys.serve("/old", key_set({signer.jwk("k1")}));
    keys.serve("/new", key_set({signer.jwk("k1")}));
    const auto provider = [&](const std::string& path) {
        return json{{"jwt_issuer_uri", "https://idp.example"}, {"jwks_uri", keys.url(path)}, {"jwt_audience", "sentrel"}};
    };
    json realm = realm_body("ways");
    realm["auth_params"]["jwt_params"] = {{"idp_params", {provider("/old")}}};
    const auto [alice, bob] = realm_with_sessions("ways");
    ASSERT_EQ(call(super_, "PUT", "/admins/realms/ways", realm).status, 200);
    const auto bearer_login = [&] {
        const std::string token = signer.sign(
            "RS256", {{"sub", "p1"}, {"iss", "https://idp.example"}, {"aud", "sentrel"}, {"exp", now_seconds() + 600}}, "k1");
        const auto reply = curl(process_->url("/login?realm=ways"),
                                {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
                                 "Content-Type: application/json", "--data-binary", "{}"});
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return cookie.substr(5, cookie.find(';') - 5);
    };
    const std::string partner = bearer_login();
    ASSERT_EQ(whoami(partner), 200);

    // The same provider listed again ends nothing; another key set is another provider.
    ASSERT_EQ(call(super_, "PUT", "/admins/realms/ways", realm).status, 200);
    EXPECT_EQ(whoami(partner), 200);
    realm["auth_params"]["jwt_params"]["idp_params"] = {provider("/new")};
    ASSERT_EQ(call(super_, "PUT", "/admins/realms/ways", realm).status, 200);
    EXPECT_EQ(stored(partner), 0);
    EXPECT_EQ(whoami(partner), 401);
    EXPECT_EQ(whoami(alice), 200);

    const std::string partner_again = bearer_login();
    realm["auth_params"].erase("username_password_params");
    ASSERT_EQ(call(super_, "PUT", "/admins/realms/ways", realm).status, 200);
    EXPECT_EQ(stored(alice), 0);
    EXPECT_EQ(whoami(alice), 401);
    EXPECT_EQ(whoami(bob), 401);
    EXPECT_EQ(whoami(partner_again), 200);

    json admin_realm = json::parse(call(super_, "GET", "/admins/realms/_").body);
    admin_realm["auth_params"].erase("username_password_params");
    const auto refused = call(super_, "PUT", "/admins/realms/_", admin_realm);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "\"Conflict: the last super administrator cannot be removed\"");
    EXPECT_EQ(whoami(super_), 200);
    EXPECT_FALSE(log_in("_", "admin", admin_password).empty());
}

TEST_P(GrantChanges, DeletingAnAdministratorEndsTheSessionsOfItsLogins) {
    const auto [alice, bob] = realm_with_sessions("shop");
    // Administrator "alice" (of no realm yet) logs in to "_" with a credential of its own; its
    // deletion takes that login and alice's credential of shop along.
    ASSERT_EQ(call(super_, "POST", "/realms/_/userpass", credential_body("alice", "alice-admin-pw")).status, 201);
    ASSERT_EQ(call(super_, "POST", "/admins", json{{"id", "alice"}, {"realms", json::array()}, {"userpass", "alice"}})
                  .status,
              201);
    const std::string as_admin = log_in("_", "alice", "alice-admin-pw");
    ASSERT_EQ(whoami(as_admin), 200);

    EXPECT_EQ(call(super_, "DELETE", "/admins/alice").status, 204);
    for (const std::string& ended : {as_admin, alice}) {
        EXPECT_EQ(stored(ended), 0);
        EXPECT_EQ(whoami(ended), 401);
    }
    EXPECT_EQ(whoami(bob), 200);
    EXPECT_EQ(whoami(super_), 200);
}

TEST_P(GrantChanges, AnAdministratorChangingItsOwnPasswordStaysSignedIn) {
    const auto [alice, bob] = realm_with_sessions("shop");
    const std::string other = log_in("_", "admin", admin_password);
    ASSERT_EQ(whoami(other), 200);

    const auto changed = call(super_, "PUT", "/realms/_/userpass/admin", credential_body("admin", "changed-pw"));
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(whoami(super_), 200);
    EXPECT_EQ(stored(super_), 1);
    EXPECT_EQ(whoami(other), 401);
    EXPECT_EQ(stored(other), 0);
    EXPECT_EQ(whoami(alice), 200);
}

TEST_P(GrantChanges, ResettingTheAdministratorPasswordEndsItsSessions) {
    const auto [alice, bob] = realm_with_sessions("shop");
    ASSERT_EQ(whoami(super_), 200);

    const auto reset =
        run_sentrel(dir_.path(), {"--reset-admin-password", "sentrel.toml", "admin"}, {}, std::string("reset-pw\n"));
    EXPECT_EQ(reset.exit_status, 0) << reset.stderr_text;
    EXPECT_EQ(stored(super_), 0);
    EXPECT_EQ(whoami(super_), 401);
    EXPECT_EQ(whoami(alice), 200);
    EXPECT_FALSE(log_in("_", "admin", "reset-pw").empty());
}

TEST_P(GrantChanges, ALoginCheckedAgainstAReplacedPasswordKeepsNoSession) {
    ASSERT_EQ(call(super_, "POST", "/admins/realms", realm_body("shop")).status, 201);
    ASSERT_EQ(call(super_, "POST", "/realms/shop/userpass", credential_body("alice", "old-pw")).status, 201);
    // A PHC string of another password, to replace alice's at once (no hashing on the way).
    ASSERT_EQ(call(super_, "POST", "/realms/shop/userpass", credential_body("carol", "new-pw")).status, 201);
    std::string new_hash;
    for (const json& listed : json::parse(call(super_, "GET", "/realms/shop/userpass").body)) {
        if (listed["username"] == "carol") new_hash = listed["password_hash"];
    }
    ASSERT_FALSE(new_hash.empty());
    const json replacement = {{"realm", "shop"}, {"username", "alice"}, {"change_password", false},
                              {"password_input", {{"hashed", new_hash}}}};

    // The replacement lands while the old password is being checked, in some of the rounds at
    // least; whatever the order, no session of the old password stands once both are answered.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string old_password = round == 0 ? "old-pw" : "old-pw-" + std::to_string(round);
        if (round > 0) {
            ASSERT_EQ(call(super_, "PUT", "/realms/shop/userpass/alice", credential_body("alice", old_password)).status,
                      200);
        }
        auto login = std::async(std::launch::async, [&] { return log_in("shop", "alice", old_password); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
        EXPECT_EQ(call(super_, "PUT", "/realms/shop/userpass/alice", replacement).status, 200);
        const std::string cookie = login.get();
        if (!cookie.empty()) {
            EXPECT_EQ(whoami(cookie), 401);
            EXPECT_EQ(stored(cookie), 0);
        }
    }
    EXPECT_FALSE(log_in("shop", "alice", "new-pw").empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, GrantChanges,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres, StoreKind::MySql, StoreKind::Redis),
                         [](const auto& info) { return store_kind_name(info.param); });

// The sessions are ended durably before the answer: a server killed at once brings none back.
TEST(GrantChangesOnSqlite, EndedSessionsStayEndedAfterAKill) {
    TempDir dir;
    auto sessions = make_store_place(StoreKind::Sqlite, dir, "");
    SentrelProcess process(dir, SentrelConfig{.tables = sessions->table("database_params"), .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const auto log_in = [&](const std::string& realm, const std::string& user, const std::string& password) {
        const auto reply = curl(process.url("/login?realm=" + realm),
                                {"-X", "POST", "-u", user + ":" + password, "-H", "Content-Type: application/json",
                                 "--data-binary", "{}"});
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return cookie.substr(5, cookie.find(';') - 5);
    };
    const auto call = [&](const std::string& cookie, const std::string& method, const std::string& path,
                          const json& body = nullptr) {
        std::vector<std::string> arguments{"-X", method, "-H", "Cookie: _ea_=" + cookie};
        if (!body.is_null()) {
            arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
        }
        return curl(process.url(path), arguments);
    };
    const std::string super = log_in("_", "admin", admin_password);
    ASSERT_EQ(call(super, "POST", "/admins/realms", realm_body("shop")).status, 201);
    ASSERT_EQ(call(super, "POST", "/realms/shop/userpass", credential_body("alice", "alice-pw")).status, 201);
    ASSERT_EQ(call(super, "POST", "/realms/shop/userpass", credential_body("bob", "bob-pw")).status, 201);
    const std::string alice = log_in("shop", "alice", "alice-pw");
    const std::string bob = log_in("shop", "bob", "bob-pw");
    ASSERT_EQ(sessions->sessions_with_id(crypto::sha256_hex(alice)), 1);

    ASSERT_EQ(call(super, "DELETE", "/realms/shop/userpass/alice").status, 204);
    process.stop(SIGKILL);
    ASSERT_TRUE(process.start()) << process.stderr_text();
    EXPECT_EQ(sessions->sessions_with_id(crypto::sha256_hex(alice)), 0);
    EXPECT_EQ(call(alice, "GET", "/whoami?realm=_").status, 401);
    EXPECT_EQ(call(bob, "GET", "/whoami?realm=_").status, 200);
}

// A reset whose sessions cannot be ended says so and exits 1; the password is set all the same,
// so running it again is safe.
TEST(GrantChangesOnSqlite, AResetThatCannotEndTheSessionsSaysSo) {
    TempDir dir;
    auto credentials = make_store_place(StoreKind::Sqlite, dir, "");
    auto sessions = make_store_place(StoreKind::Sqlite, dir, "");
    SentrelProcess process(dir, SentrelConfig{.tables = credentials->table("database_params") +
                                                        sessions->table("sessions_store_params"),
                                              .log_level = "info"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    ASSERT_EQ(process.stop(SIGTERM), 0);
    const std::string url = sessions->url();
    constexpr std::string_view scheme = "sqlite://";
    const std::string path = url.substr(scheme.size(), url.find('?') - scheme.size());
    const auto rename = [&](const std::string& from, const std::string& to) {
        run_command("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                    "c.execute(\"ALTER TABLE \" + sys.argv[2] + \" RENAME TO \" + sys.argv[3]); c.commit()' " +
                    shell_quote(path) + " " + from + " " + to);
    };
    rename("session", "unreachable");

    const auto reset =
        run_sentrel(dir.path(), {"--reset-admin-password", "sentrel.toml", "admin"}, {}, std::string("reset-pw\n"));
    EXPECT_EQ(reset.exit_status, 1);
    EXPECT_TRUE(reset.stderr_text.starts_with("Error: \"Failed to end the sessions of 'admin': ")) << reset.stderr_text;

    rename("unreachable", "session");
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const auto login = curl(process.url("/login?realm=_"), {"-X", "POST", "-u", "admin:reset-pw", "-H",
                                                            "Content-Type: application/json", "--data-binary", "{}"});
    EXPECT_EQ(login.status, 200) << login.body;
}

}  // namespace
}  // namespace sentrel::e2e
