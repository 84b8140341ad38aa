// The authority rules of super and realm administrators against a store of administrators.

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "server/endpoints/admin_authority.hpp"
#include "support/run_coroutine.hpp"
#include "unit/server/endpoints/admins_store.hpp"

namespace sentrel::server::endpoints {
namespace {

using testing::admin;
using testing::AdminsStore;
using testing::run_coroutine;

// Checks who may manage a realm or an administrator, first through rules that ask a store and then
// through filters over lists already loaded. An administrator that lists "_" is a super
// administrator: it manages a realm it lists itself or one that no administrator lists, while a
// realm administrator manages only the realms it lists. In the store-backed tests the listings
// counter of store_ shows whether an answer needed the store at all. The filters apply the same
// rules to a set of claimed realms, and the last test covers reading the caller from a request.
std::vector<std::string> ids_of(const std::vector<Admin>& admins) {
    std::vector<std::string> ids;
    for (const Admin& each : admins) ids.push_back(each.id);
    return ids;
}

class AuthorityTest : public ::testing::Test {
protected:
    // Runs the coroutine to its end, so the tests stay plain functions. An error in the result
    // means the store failed; the bool inside is the actual yes or no.
    std::expected<bool, AuthError> manages_realm(const Admin& caller, std::string_view realm_id) {
        return run_coroutine(can_manage_realm(caller, realm_id, store_));
    }
    std::expected<bool, AuthError> manages_admin(const Admin& caller, const std::vector<std::string>& realms) {
        return run_coroutine(can_manage_admin_realms(caller, realms, store_));
    }

    // GoogleTest builds a new fixture for each test, so administrators, counter and failure flag
    // do not carry over.
    AdminsStore store_;
};

TEST_F(AuthorityTest, ManageGradeOfARealm) {
    // r1 and r3 are taken, r3 by someone who is also a super administrator, and r2 is free. The
    // callers below are separate objects and need not be in the store.
    store_.admins = {admin("admin", {"_"}), admin("owner", {"r1"}), admin("deputy", {"_", "r3"})};
    struct Case {
        Admin caller;
        std::string realm;
        bool manages;
        // The expected number of store listings, which pins the cases that must be decided from
        // the caller alone.
        int listings;
    };
    const Case cases[] = {
        {admin("owner", {"r1"}), "r1", true, 0},           // its own realm, no store call
        {admin("owner", {"r1"}), "r2", false, 0},          // a realm administrator's no needs no store
        {admin("owner", {"r1"}), "R1", false, 0},          // ids are case-sensitive
        {admin("admin", {"_"}), "r2", true, 1},            // nobody lists r2
        {admin("admin", {"_"}), "r1", false, 1},           // r1 has an administrator of its own
        {admin("admin", {"_"}), "r3", false, 1},           // listed by another super administrator
        {admin("both", {"_", "r1"}), "r1", true, 0},       // its own list comes first
        {admin("blank", {"_ ", "r9"}), "r2", false, 0},    // "_ " is an ordinary realm id
    };
    for (const Case& each : cases) {
        // The counter adds up over calls, so it starts again for each case.
        store_.listings = 0;
        const auto manages = manages_realm(each.caller, each.realm);
        ASSERT_TRUE(manages) << each.caller.id << " " << each.realm;
        EXPECT_EQ(*manages, each.manages) << each.caller.id << " " << each.realm;
        EXPECT_EQ(store_.listings, each.listings) << each.caller.id << " " << each.realm;
    }
}

TEST_F(AuthorityTest, AStoreFailureIsAnErrorNotANo) {
    store_.fail_listing = true;
    // The caller must be a super administrator that does not list r1, since other callers are
    // answered without reaching the failing store.
    const auto manages = manages_realm(admin("admin", {"_"}), "r1");
    ASSERT_FALSE(manages);
    EXPECT_EQ(manages.error().status(), 500u);
    EXPECT_EQ(manages.error().message(), "DB Error: " + database::AuthDbError::Query("disk I/O error").message());

    const auto over_list = manages_admin(admin("admin", {"_"}), {"r1", "r2"});
    ASSERT_FALSE(over_list);
    EXPECT_EQ(over_list.error(), manages.error());
    // One listing came from the single check and one from r1 in the list; going on to r2 would
    // make three.
    EXPECT_EQ(store_.listings, 2);  // the list stops at its first error
}

TEST_F(AuthorityTest, ManagingAnAdministratorOverItsRealms) {
    store_.admins = {admin("owner", {"r2"})};
    const Admin super = admin("admin", {"_"});
    const Admin realm_admin = admin("owner", {"r1"});

    // With no realm to check, a super administrator passes and a realm administrator does not, so
    // "every realm passes" is not enough for the latter.
    EXPECT_EQ(manages_admin(super, {}), true);
    EXPECT_EQ(manages_admin(realm_admin, {}), false);
    EXPECT_EQ(store_.listings, 0);

    // r1 passes, r2 is claimed, r3 is never looked at.
    EXPECT_EQ(manages_admin(super, {"r1", "r2", "r3"}), false);
    EXPECT_EQ(store_.listings, 2);
    EXPECT_EQ(manages_admin(super, {"r1", "r3"}), true);
    EXPECT_EQ(manages_admin(realm_admin, {"r1"}), true);
    // Its own r1 does not help: one realm it may not manage refuses the whole list.
    EXPECT_EQ(manages_admin(realm_admin, {"r1", "r2"}), false);
}

TEST(AuthorityListings, ASuperAdministratorSeesTheAdministratorsItMayManage) {
    const std::vector<Admin> stored = {admin("A", {"_"}), admin("B", {"r1"}), admin("C", {}), admin("D", {"_", "r2"}),
                                       admin("admin", {"_"})};
    // B and D hold r1 and r2, so they drop out. Listing "_" claims nothing against a super
    // administrator, so A and the caller stay.
    EXPECT_EQ(ids_of(filter_manageable_admins(admin("admin", {"_"}), stored)),
              (std::vector<std::string>{"A", "C", "admin"}));
    // Listing r1 itself makes B manageable; C stays, having no realm.
    EXPECT_EQ(ids_of(filter_manageable_admins(admin("admin", {"_", "r1"}), stored)),
              (std::vector<std::string>{"A", "B", "C", "admin"}));
    // A realm administrator sees no administrator of no realm.
    EXPECT_EQ(ids_of(filter_manageable_admins(admin("B", {"r1"}), stored)), (std::vector<std::string>{"B"}));
}

TEST(AuthorityListings, ClaimedRealmsStandForTheStore) {
    const ClaimedRealms claimed = claimed_realms({admin("A", {"_"}), admin("B", {"r1", "r1"}), admin("C", {})});
    // The repeated r1 appears once, and "_" is collected like any other id.
    EXPECT_EQ(claimed, (ClaimedRealms{"_", "r1"}));
    // "_" is in the claimed set, but the caller lists it itself, and that comes first. r1 below is
    // claimed by B and not listed by A, so it is refused.
    EXPECT_TRUE(realm_manageable_given_claims(admin("A", {"_"}), "_", claimed));
    EXPECT_TRUE(realm_manageable_given_claims(admin("A", {"_"}), "r2", claimed));
    EXPECT_FALSE(realm_manageable_given_claims(admin("A", {"_"}), "r1", claimed));
    EXPECT_FALSE(realm_manageable_given_claims(admin("B", {"r1"}), "r2", claimed));
}

TEST(AuthorityListings, ARealmAdministratorSeesTheRealmsItLists) {
    std::vector<Realm> realms(4);
    realms[0].id = "_";
    realms[1].id = "r1";
    realms[2].id = "r2";
    realms[3].id = "r3";
    // The caller lists r3 before r1, yet the result follows the order of the realms passed in.
    const auto kept = filter_administered_realms(admin("owner", {"r3", "r1"}), realms);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, "r1");
    EXPECT_EQ(kept[1].id, "r3");
    EXPECT_EQ(filter_administered_realms(admin("admin", {"_"}), realms).size(), 4u);
}

TEST(AdminFromRequest, CopiesTheAuthenticatedAdministrator) {
    http::Request request;
    const auto missing = admin_from_request(request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status(), 401u);
    EXPECT_EQ(missing.error(), AuthError::Session("No authenticated admin found in request"));

    // Extensions are found by type, so inserting an Admin is all that the second call needs to
    // succeed.
    request.extensions.insert(admin("owner", {"r1"}));
    const auto found = admin_from_request(request);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "owner");
}

}  // namespace
}  // namespace sentrel::server::endpoints
