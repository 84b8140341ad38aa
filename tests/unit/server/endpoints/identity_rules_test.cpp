// Administrator identities and TOTP authority: sessions resolved whatever order the store
// returns its rows in, administration logins given only by those who may, and TOTP changes
// bounded by the realms where a user name has credentials.

#include <gtest/gtest.h>

#include "unit/server/endpoints/admins_store.hpp"
#include "middleware/admin_auth.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::server::endpoints {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::UserPass;

namespace {

using sentrel_client::models::ClientClaims;
using testing::admin;
using testing::AdminsStore;
using testing::run_coroutine;

UserPass credential(std::string realm, std::string username) {
    UserPass result;
    result.realm = std::move(realm);
    result.username = std::move(username);
    return result;
}

ClientClaims session(std::string realm, AuthScheme scheme, std::string subject) {
    ClientClaims claims;
    claims.private_claims.realm_id = std::move(realm);
    claims.private_claims.auth_scheme = scheme;
    claims.registered.sub = std::move(subject);
    return claims;
}

// The id of the administrator the session resolves to; "" for none.
std::string session_admin(AdminsStore& store, const ClientClaims& claims) {
    const auto found = run_coroutine(middleware::find_session_admin(store, claims));
    if (!found) throw std::runtime_error(found.error().message());
    return *found ? (*found)->id : "";
}

TEST(SessionAdministrator, DoesNotDependOnTheStoresRowOrder) {
    Admin ops = admin("ops", {"r1"});
    ops.jwt = "sub-1";
    const Admin shadow = admin("aaa", {"r1"}, "admin");
    const Admin super = admin("admin", {"_"}, "admin");
    struct Case {
        std::vector<Admin> rows;
        ClientClaims claims;
        std::string resolved;
    };
    const Case cases[] = {
        {{shadow, super}, session("_", AuthScheme::UsernamePassword, "admin"), "admin"},
        {{super, shadow}, session("_", AuthScheme::UsernamePassword, "admin"), "admin"},
        // Several holders, none named like the subject: nobody is meant.
        {{admin("x", {"r1"}, "bob"), admin("y", {"r2"}, "bob")}, session("_", AuthScheme::UsernamePassword, "bob"), ""},
        // One holder is the holder, whatever its id.
        {{ops, super}, session("_", AuthScheme::Jwt, "sub-1"), "ops"},
        {{super}, session("r1", AuthScheme::UsernamePassword, "admin"), ""},
        {{super}, session("_", AuthScheme::UsernamePassword, "admin "), ""},
    };
    for (const Case& each : cases) {
        AdminsStore store;
        store.admins = each.rows;
        EXPECT_EQ(session_admin(store, each.claims), each.resolved) << *each.claims.registered.sub;
    }
}

TEST(AdministrationLogins, OnlyAdministratorsOfTheAdministrationRealmGiveOnesThatNobodyHolds) {
    AdminsStore store;
    store.admins = {admin("admin", {"_"}, "admin"), admin("ra1", {"r1"}, "ra1"), admin("fa", {"r2"}, "fa")};
    store.credentials = {credential("_", "admin"), credential("_", "ra1"), credential("_", "fa"),
                         credential("_", "zed"), credential("r1", "olga")};
    struct Case {
        Admin caller;
        std::string username;
        bool allowed;
    };
    const Case cases[] = {
        {admin("ra1", {"r1"}), "zed", false},     // a login of "_" that no record holds
        {admin("ra1", {"r1"}), "ra1", true},      // held by a record it manages
        {admin("ra1", {"r1"}), "fa", true},       // held by another record: the store's conflict decides
        {admin("ra1", {"r1"}), "newbie", true},   // no login of that name yet
        {admin("ra1", {"r1"}), "olga", true},     // a credential of another realm only
        {admin("ra1", {"r1"}), "Zed", true},      // names are compared byte for byte
        {admin("ra1", {"r1"}), "zed ", true},
        {admin("admin", {"_"}), "zed", true},     // administrators of "_" give any
        {admin("both", {"r1", "_"}), "zed", true},
    };
    for (const Case& each : cases) {
        const auto allowed = run_coroutine(can_give_admin_login(each.caller, each.username, store, store));
        ASSERT_TRUE(allowed) << each.username;
        EXPECT_EQ(*allowed, each.allowed) << each.caller.id << " gives '" << each.username << "'";
    }

    const auto refused = run_coroutine(require_give_admin_login(admin("ra1", {"r1"}), "zed", store, store));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 403u);
    EXPECT_EQ(refused.error().message(),
              "Forbidden: Only administrators of realm '_' can give the login 'zed' to an administrator");
}

TEST(TotpAuthority, ReachesOnlyNamesWhoseCredentialsTheCallerManages) {
    AdminsStore store;
    store.admins = {admin("admin", {"_"}, "admin"), admin("ra1", {"r1"}, "ra1"), admin("tina", {"r1"}, "tina"),
                    admin("zed", {}, "zed")};
    store.credentials = {credential("r1", "carol"), credential("r2", "carol"), credential("r1", "dave"),
                         credential("_", "ra1"),    credential("_", "tina"),   credential("_", "zed"),
                         credential("_", "ghost"),  credential("_", "admin")};
    struct Case {
        Admin caller;
        std::string username;
        bool allowed;
    };
    const Case cases[] = {
        {admin("ra1", {"r1"}), "carol", false},        // also a user of r2
        {admin("ra1", {"r1", "r2"}), "carol", true},   // manages both
        {admin("ra1", {"r1"}), "dave", true},
        {admin("ra1", {"r1"}), "tina", true},          // its administration login is an administrator of r1
        {admin("ra1", {"r1"}), "zed", false},          // ... of no realm: super administrators only
        {admin("ra1", {"r1"}), "ghost", false},        // ... of nobody
        {admin("ra1", {"r1"}), "admin", false},
        {admin("ra1", {"r1"}), "ra1", true},           // its own name
        {admin("ra1", {"r1"}), "nobody", true},
        {admin("ra1", {"r1"}), "Carol", true},         // a different name
        {admin("admin", {"_"}), "carol", true},        // super administrators are not limited
    };
    for (const Case& each : cases) {
        const auto allowed = run_coroutine(can_change_totp_settings(each.caller, each.username, store, store));
        ASSERT_TRUE(allowed) << each.username;
        EXPECT_EQ(*allowed, each.allowed) << each.caller.id << " on " << each.username;
    }

    const auto refused = run_coroutine(require_change_totp_settings(admin("ra1", {"r1"}), "carol", store, store));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 403u);
    EXPECT_EQ(refused.error().message(),
              "Forbidden: Cannot change the TOTP settings of 'carol': it has credentials in a realm you don't "
              "administer");

    store.fail_listing = true;
    const auto failed = run_coroutine(can_change_totp_settings(admin("ra1", {"r1"}), "dave", store, store));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 500u);
}

}  // namespace
}  // namespace sentrel::server::endpoints
