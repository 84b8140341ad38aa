// The Redis session store's own rules: its key layout, the expiries of its keys, its scripts and
// its client sets. What every session store shares is in the contract suite
// (tests/contract/stores).

#include "session/impls/redis_session_store.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/drivers/redis/redis_fixture.hpp"
#include "support/session_fixtures.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using sentrel::testing::alice;
using sentrel::testing::bob;
using sentrel::testing::ids;
using sentrel::testing::realm;
using sentrel::testing::failure_text;
using sentrel::testing::run_coroutine;
using sentrel::testing::take;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using sentrel::testing::T;
constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t longest_ttl = 1'000'000'000'000;

const std::string alice_set = "user_sessions:r1:alice:\"up\"";

// A store on the test database whose clock reads `now`.
class RedisSessionStoreTest : public sentrel::testing::RedisTest {
protected:
    std::int64_t now = T;

    template <class Body>
    void with_store(Body body) {
        run_coroutine([&]() -> asio::awaitable<void> {
            RedisSessionStore store(take(drivers::RedisClient::create(url, 2)), [this] { return now; });
            co_await body(store);
        });
    }

    // Stores a session of `client` in `r` created at `at` (the realm is copied into the frame).
    asio::awaitable<void> login(RedisSessionStore& store, std::int64_t at, std::string id, Realm r,
                                const AuthenticatedClientScheme& client = alice) {
        now = at;
        const std::string cookie = "_ea_=" + id;
        take(co_await store.upsert_session(id, r, client, cookie));
    }
};

TEST_F(RedisSessionStoreTest, StoresTheSessionAsJsonUnderItsKeyAndInItsClientSet) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        co_await login(store, T, "s1", realm("r1", 3600, 600));
        EXPECT_EQ(value("session:s1"),
                  R"({"session_id":"s1","realm_id":"r1","username":"alice","auth_scheme":"\"up\"",)"
                  R"("cookie_string":"_ea_=s1","max_stale_age_seconds":600,"max_age_seconds":3600,)"
                  R"("created_at":1700000000})");
        EXPECT_THAT(members(alice_set), ElementsAre("s1"));
    });
}

// The session key expires at the first idle deadline, capped by the lifetime and at least 1 s; the
// client set lives at least as long as the session can (so a logout by client finds it).
TEST_F(RedisSessionStoreTest, FirstExpiriesOfSessionAndClientSet) {
    struct Case {
        std::int64_t max_age, max_stale_age, session_ttl, set_ttl;
        bool readable;
    };
    const Case cases[] = {
        {3600, 600, 600, 3600, true},
        {600, 3600, 600, 600, true},  // idle limit beyond the lifetime
        {3600, 0, 1, 3600, false},    // lives one second, and the first read deletes it
        {-5, -5, 1, 1, false},
        {forever, forever, longest_ttl, longest_ttl, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.max_age << "/" << c.max_stale_age);
        command({"FLUSHDB"});
        with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
            co_await login(store, T, "s1", realm("r1", c.max_age, c.max_stale_age));
            EXPECT_NEAR(ttl("session:s1"), c.session_ttl, 2);
            EXPECT_NEAR(ttl(alice_set), c.set_ttl, 2);
            auto session = take(co_await store.get_session("s1"));
            EXPECT_EQ(session.has_value(), c.readable);
            EXPECT_EQ(value("session:s1").has_value(), c.readable);
        });
    }
}

TEST_F(RedisSessionStoreTest, ReadsSlideTheIdleExpiryUntilTheAbsoluteEndDeletesTheSession) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        co_await login(store, T, "s1", realm("r1", 3600, 600));
        now = T + 100;
        take(co_await store.get_session("s1"));
        EXPECT_NEAR(ttl("session:s1"), 600, 2);
        now = T + 3300;
        EXPECT_TRUE(take(co_await store.get_session("s1")));
        EXPECT_NEAR(ttl("session:s1"), 300, 2);
        now = T + 3600;  // the second of the absolute end already ends it
        EXPECT_FALSE(take(co_await store.get_session("s1")));
        EXPECT_EQ(ttl("session:s1"), -2);
        EXPECT_THAT(members(alice_set), IsEmpty());
    });
}

// Reads take their script by digest; a server that forgot it (restarted, SCRIPT FLUSH) is sent
// its text again, and the read slides as before.
TEST_F(RedisSessionStoreTest, ReadsSlideAlsoAfterTheServerForgotItsScripts) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        co_await login(store, T, "s1", realm("r1", 3600, 600));
        now = T + 100;
        EXPECT_TRUE(take(co_await store.get_session("s1")));
        command({"SCRIPT", "FLUSH"});
        now = T + 3300;
        EXPECT_TRUE(take(co_await store.get_session("s1")));
        EXPECT_NEAR(ttl("session:s1"), 300, 2);
        EXPECT_TRUE(take(co_await store.get_session("s1")));
    });
}

TEST_F(RedisSessionStoreTest, ClientSetExpiryIsRaisedByLaterLoginsButNeverLowered) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        co_await login(store, T, "s1", realm("r1", 100, 50));
        EXPECT_NEAR(ttl(alice_set), 100, 2);
        co_await login(store, T, "s2", realm("r1", 3600, 600));
        EXPECT_NEAR(ttl(alice_set), 3600, 2);
        co_await login(store, T, "s3", realm("r1", 100, 50));
        EXPECT_NEAR(ttl(alice_set), 3600, 2);
        EXPECT_THAT(members(alice_set), ElementsAre("s1", "s2", "s3"));
    });
}

TEST_F(RedisSessionStoreTest, StoredValueThatIsNotASessionFailsTheReadAndIsSkippedByTheRealmDelete) {
    command({"SET", "session:bad", "not json"});
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        EXPECT_THAT(failure_text(co_await store.get_session("bad")),
                    StartsWith("Failed to deserialize session data: "));
        take(co_await store.delete_sessions_for_realm("r1", std::nullopt));
        EXPECT_EQ(value("session:bad"), "not json");
    });
}

TEST_F(RedisSessionStoreTest, ListingFollowsTheClientSetsAndCleansThemUp) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        const Realm r1 = realm("r1", 3600, 600);
        co_await login(store, T, "live", r1);
        co_await login(store, T - 3600, "last-second", r1);  // absolute end is now: still listed
        co_await login(store, T - 3601, "ended", r1);
        co_await login(store, T, "replaced", r1);
        co_await login(store, T, "replaced", r1, bob);  // the id now holds a session of bob's
        command({"SADD", alice_set, "gone"});
        now = T;

        const std::vector<AuthenticatedClientScheme> clients{alice};
        const auto listed = take(co_await store.get_sessions_for_clients("r1", clients));
        EXPECT_THAT(ids(listed), UnorderedElementsAre("live", "last-second"));
        EXPECT_THAT(members(alice_set), ElementsAre("last-second", "live"));
        EXPECT_TRUE(value("session:replaced"));
        EXPECT_FALSE(value("session:ended"));
    });
}

TEST_F(RedisSessionStoreTest, DeletingByIdRemovesKeyAndSetMemberAndIgnoresUnknownIds) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        co_await login(store, T, "s1", realm("r1", 3600, 600));
        co_await login(store, T, "s2", realm("r1", 3600, 600));
        const std::vector<std::string> gone{"s1", "unknown"};
        take(co_await store.delete_sessions(gone));
        EXPECT_FALSE(value("session:s1"));
        EXPECT_TRUE(value("session:s2"));
        EXPECT_THAT(members(alice_set), ElementsAre("s2"));
        take(co_await store.delete_sessions({}));
        take(co_await store.delete_expired_sessions());
        EXPECT_TRUE(value("session:s2"));
    });
}

TEST_F(RedisSessionStoreTest, DeletingARealmLeavesOtherRealmsAlone) {
    with_store([&](RedisSessionStore& store) -> asio::awaitable<void> {
        co_await login(store, T, "s1", realm("r1", 3600, 600));
        co_await login(store, T, "s2", realm("r1", 3600, 600), bob);
        co_await login(store, T, "s10", realm("r10", 3600, 600));
        take(co_await store.delete_sessions_for_realm("r1", std::nullopt));
        EXPECT_FALSE(value("session:s1"));
        EXPECT_FALSE(value("session:s2"));
        EXPECT_THAT(members(alice_set), IsEmpty());
        EXPECT_TRUE(value("session:s10"));
        EXPECT_THAT(members("user_sessions:r10:alice:\"up\""), ElementsAre("s10"));
    });
}

// Port 1 on loopback has no listener: every operation that talks to Redis fails to connect.
TEST(RedisSessionStoreUnreachable, EveryOperationButTheSweepFailsToGetAConnection) {
    run_coroutine([]() -> asio::awaitable<void> {
        RedisSessionStore store(take(drivers::RedisClient::create("redis://127.0.0.1:1", 1)), [] { return T; });
        const std::vector<AuthenticatedClientScheme> clients{alice};
        const std::vector<std::string> session_ids{"s1"};
        std::vector<std::string> failures;
        failures.push_back(failure_text(co_await store.upsert_session("s1", realm("r1", 3600, 600), alice, "_ea_=s1")));
        failures.push_back(failure_text(co_await store.get_session("s1")));
        failures.push_back(failure_text(co_await store.get_sessions_for_clients("r1", clients)));
        failures.push_back(failure_text(co_await store.delete_sessions(session_ids)));
        failures.push_back(failure_text(co_await store.delete_sessions_for_realm("r1", std::nullopt)));
        for (const auto& failure : failures) EXPECT_THAT(failure, StartsWith("Failed to get Redis connection: "));
        take(co_await store.delete_expired_sessions());
    });
}

}  // namespace
}  // namespace sentrel::session
