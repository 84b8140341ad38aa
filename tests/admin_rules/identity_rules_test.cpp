// Administrator identities and TOTP authority: one holder per identity, sessions resolved
// whatever order the store returns its rows in, and TOTP changes bounded by the realms where a
// user name has credentials.

#include <gtest/gtest.h>

#include "admin_rules/admins_store.hpp"
#include "middleware/admin_auth.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "server/endpoints/admin_identity.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::server::endpoints {
namespace {

using sentrel_client::models::ClientClaims;
using testing::AdminsStore;
using testing::run_coroutine;

// Sets only what most cases vary; a test that needs another identity, such as jwt or a client
// certificate, assigns it afterwards.
Admin admin(std::string id, std::vector<std::string> realms, std::optional<std::string> userpass = std::nullopt) {
    Admin result;
    result.id = std::move(id);
    result.realms = std::move(realms);
    result.userpass = std::move(userpass);
    return result;
}

UserPass credential(std::string realm, std::string username) {
    UserPass result;
    result.realm = std::move(realm);
    result.username = std::move(username);
    return result;
}

// The claims are filled in directly, with no token behind them, so these tests cover the lookup
// and not token checking.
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
    // A failed lookup throws and so fails the test; otherwise it could pass for "", which stands
    // for a session that resolves to nobody.
    if (!found) throw std::runtime_error(found.error().message());
    return *found ? (*found)->id : "";
}

TEST(SessionAdministrator, DoesNotDependOnTheStoresRowOrder) {
    Admin ops = admin("ops", {"r1"});
    ops.jwt = "sub-1";
    // Shares the user name "admin" with the super administrator below but has another id, so the
    // name alone can't decide between them.
    const Admin shadow = admin("aaa", {"r1"}, "admin");
    const Admin super = admin("admin", {"_"}, "admin");
    struct Case {
        std::vector<Admin> rows;
        ClientClaims claims;
        std::string resolved;
    };
    // The first two cases hold the same rows in opposite orders and must both give the record
    // whose id equals the subject. The last two have a single holder and still resolve to nobody:
    // one session comes from realm r1 instead of "_", the other has a trailing blank in its
    // subject.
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
        // Reading the subject without a check is fine because session() sets it in every case.
        EXPECT_EQ(session_admin(store, each.claims), each.resolved) << *each.claims.registered.sub;
    }
}

TEST(AdministratorIdentities, EachHasOneHolder) {
    AdminsStore store;
    // One record holds three kinds of identity at once, so each conflict below can be tried
    // against the same store.
    Admin held = admin("admin", {"_"}, "admin");
    held.digital_credentials = {{"issuer", "wallet"}, {"subject", "42"}};
    held.client_certificate = "CN=admin";
    store.admins = {held};

    // Turns the outcome into text: "" when the record may be written, else the message, once the
    // status is known to be 409.
    const auto conflict = [&](const Admin& written) {
        const auto checked = run_coroutine(require_identities_unheld(written, store));
        if (checked) return std::string();
        EXPECT_EQ(checked.error().status(), 409u);
        return checked.error().message();
    };
    const std::string refused = "Conflict: another administrator already holds this identity";

    // This record and the next each share exactly one identity with `held`, under a different id,
    // so a refusal can come only from that one.
    Admin same_credentials = admin("aaa", {"r1"});
    same_credentials.digital_credentials = held.digital_credentials;
    Admin same_certificate = admin("aaa", {"r1"});
    same_certificate.client_certificate = "CN=admin";
    EXPECT_EQ(conflict(admin("aaa", {"r1"}, "admin")), refused);
    EXPECT_EQ(conflict(same_credentials), refused);
    EXPECT_EQ(conflict(same_certificate), refused);
    // Its own record keeps its identities; other values, cases or trailing blanks are others'.
    EXPECT_EQ(conflict(held), "");
    EXPECT_EQ(conflict(admin("aaa", {"r1"}, "Admin")), "");
    EXPECT_EQ(conflict(admin("aaa", {"r1"}, "admin ")), "");
    // Neither this record nor `held` sets a jwt; lacking the same identity must not count as
    // sharing it.
    EXPECT_EQ(conflict(admin("aaa", {"r1"})), "");
}

TEST(TotpAuthority, ReachesOnlyNamesWhoseCredentialsTheCallerManages) {
    AdminsStore store;
    // The administrators that the logins in "_" below lead to: tina and ra1 administer r1, zed no
    // realm, and ghost has no record here at all.
    store.admins = {admin("admin", {"_"}, "admin"), admin("ra1", {"r1"}, "ra1"), admin("tina", {"r1"}, "tina"),
                    admin("zed", {}, "zed")};
    // carol has credentials in two realms and dave in one. The names in "_" have administration
    // logins, which are judged by the administrator behind them rather than by "_" itself.
    store.credentials = {credential("r1", "carol"), credential("r2", "carol"), credential("r1", "dave"),
                         credential("_", "ra1"),    credential("_", "tina"),   credential("_", "zed"),
                         credential("_", "ghost"),  credential("_", "admin")};
    struct Case {
        Admin caller;
        std::string username;
        bool allowed;
    };
    // Callers carry only an id and realms. "nobody" and "Carol" have no credentials in the store,
    // so none lie outside the caller's realms and the change is allowed.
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
        const auto allowed = run_coroutine(can_change_totp_settings(each.caller, each.username, store));
        // Two layers: this checks that the lookup worked, and the bool inside is the answer. A
        // plain "no" is a value here, not an error.
        ASSERT_TRUE(allowed) << each.username;
        EXPECT_EQ(*allowed, each.allowed) << each.caller.id << " on " << each.username;
    }

    // The require form turns the "no" that carol got from ra1 above into a 403 error, whose
    // message names the user.
    const auto refused = run_coroutine(require_change_totp_settings(admin("ra1", {"r1"}), "carol", store));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 403u);
    EXPECT_EQ(refused.error().message(),
              "Forbidden: Cannot change the TOTP settings of 'carol': it has credentials in a realm you don't "
              "administer");

    // Set after the other checks, which need a working store. ra1 may change dave's settings, as
    // shown above, so the error here comes from the failed listing: it must surface as a 500, not
    // as a yes or a no.
    store.fail_listing = true;
    const auto failed = run_coroutine(can_change_totp_settings(admin("ra1", {"r1"}), "dave", store));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 500u);
}

}  // namespace
}  // namespace sentrel::server::endpoints
