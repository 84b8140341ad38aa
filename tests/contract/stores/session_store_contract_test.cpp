// One suite for every session store: the same cases run on SQLite, PostgreSQL, MySQL and Redis,
// and where a store's own rules differ (a repeated id, the second of the absolute end, the idle
// limit as key expiry, the sweep), the case says which answer each kind of store owes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "contract/stores/backend_names.hpp"
#include "contract/stores/exported_rows.hpp"
#include "contract/stores/session_backends.hpp"
#include "support/at_once.hpp"
#include "session/copied_tables.hpp"
#include "support/session_fixtures.hpp"

namespace sentrel::testing {
namespace {

namespace asio = boost::asio;
using session::SessionStore;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::SessionData;

constexpr std::int64_t max_int64 = std::numeric_limits<std::int64_t>::max();

// Listings come in the database's order.
std::vector<std::string> sorted_ids(const std::vector<session::ListedSession>& sessions) {
    auto names = ids(sessions);
    std::ranges::sort(names);
    return names;
}

template <class Backend>
class SessionStoreContract : public Backend {};

using SessionBackends = ::testing::Types<SqliteSessionBackend, PostgresSessionBackend, MySqlSessionBackend,
                                         MySqlStepsSessionBackend, RedisSessionBackend>;
TYPED_TEST_SUITE(SessionStoreContract, SessionBackends, BackendNames);

TYPED_TEST(SessionStoreContract, StoresAndReturnsTheSessionWithItsRealmLimits) {
    const std::string id(64, 'a');
    const SessionData expected{id, "r1", "alice", "\"jwt\"", "_ea_=tok; HttpOnly", 600, 3600, T};
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.upsert_session(id, realm("r1", 3600, 600), alice_jwt, "_ea_=tok; HttpOnly"));
        this->now = T + 10;
        EXPECT_EQ(take(co_await store.get_session(id)), expected);
        EXPECT_EQ(take(co_await store.get_session("unknown")), std::nullopt);
    });
}

// A read `offset` seconds after the login in a realm with these limits: whether it finds the
// session. Each row logs in a session of its own.
struct ReadCase {
    const char* what;
    std::int64_t max_age;
    std::int64_t max_stale_age;
    std::int64_t offset;
    bool live;
    bool needs_clocked_idle_limit = false;  // only stores whose idle limit follows the clock
};

TYPED_TEST(SessionStoreContract, BoundarySecondsOfBothLimits) {
    constexpr bool redis_end = TypeParam::ends_in_second_of_absolute_end;
    const std::vector<ReadCase> cases{
        {"a second before the absolute end", 100, 600, 99, true},
        {"the second of the absolute end", 100, 600, 100, !redis_end},
        {"a second past the absolute end", 100, 600, 101, false},
        {"the second of the idle deadline", 3600, 60, 60, true, true},
        {"a second past the idle deadline", 3600, 60, 61, false, true},
        {"an absolute end beyond every clock", max_int64, 600, 1, true},
        {"limits of zero", 0, 0, 1, false},
        {"negative limits", -5, -5, 0, false},
    };
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        for (std::size_t row = 0; row < cases.size(); ++row) {
            const ReadCase& read = cases[row];
            if (read.needs_clocked_idle_limit && !TypeParam::idle_limit_follows_clock) continue;
            const std::string id = "boundary-" + std::to_string(row);
            this->now = T;
            take(co_await store.upsert_session(id, realm("r1", read.max_age, read.max_stale_age), alice, "_ea_=" + id));
            this->now = T + read.offset;
            const auto found = take(co_await store.get_session(id));
            EXPECT_EQ(found.has_value(), read.live) << read.what;
            if (found) {
                EXPECT_EQ(found->created_at, T) << read.what;
                EXPECT_EQ(found->max_age_seconds, read.max_age) << read.what;
            } else {
                this->now = T;  // back in its lifetime: only a deleted session stays absent
                EXPECT_FALSE(take(co_await store.get_session(id))) << read.what << ": the read that found it ended deletes it";
            }
        }
    });
}

// On the SQL stores the read at +100 finds the session only because the read at +50 moved its
// idle deadline (+60) forward; Redis ends it in that second (its idle limit is key expiry).
TYPED_TEST(SessionStoreContract, ReadsSlideTheIdleDeadlineButNeverPastTheAbsoluteEnd) {
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.upsert_session("slide", realm("r1", 100, 60), alice, "_ea_=slide"));
        this->now = T + 50;
        EXPECT_TRUE(take(co_await store.get_session("slide")));
        this->now = T + 100;
        EXPECT_EQ(take(co_await store.get_session("slide")).has_value(), !TypeParam::ends_in_second_of_absolute_end);
        this->now = T + 101;  // within the idle limit of the last read, past the absolute end
        EXPECT_FALSE(take(co_await store.get_session("slide")));
    });
}

// Many reads at once on every connection of the pool, several per session, with the sweep among
// them: each session's idle deadline lands on exactly the second the last read gives it, which the
// listings show (a session is listed while its idle deadline is strictly after now), and the
// sessions that ended are deleted.
TYPED_TEST(SessionStoreContract, ConcurrentReadsSlideEverySessionToItsDeadline) {
    if constexpr (!TypeParam::idle_limit_follows_clock) GTEST_SKIP() << "the idle limit is key expiry";
    constexpr int sessions = 300;
    constexpr int reads_per_session = 4;
    std::vector<std::string> id;
    std::vector<AuthenticatedClientScheme> clients;
    for (int i = 0; i < sessions; ++i) {
        id.push_back("s" + std::to_string(i));
        clients.push_back({"u" + std::to_string(i), AuthScheme::UsernamePassword});
    }
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        for (int i = 0; i < sessions; ++i) {
            take(co_await store.upsert_session(id[i], realm("r1", 3600, 600), clients[i], "c"));
        }
        const auto executor = co_await asio::this_coro::executor;
        const auto read_at_once = [&](auto wanted) -> asio::awaitable<int> {
            int found = 0;
            AtOnce reads(executor);
            for (int i = 0; i < sessions; ++i) {
                if (!wanted(i)) continue;
                for (int k = 0; k < reads_per_session; ++k) {
                    reads.start(store.get_session(id[i]), [&](auto result) {
                        if (take(std::move(result))) ++found;
                    });
                }
            }
            reads.start(store.delete_expired_sessions(), [](auto result) { take(std::move(result)); });
            co_await reads.all_done();
            co_return found;
        };
        const auto listed_at = [&](std::int64_t second) -> asio::awaitable<std::size_t> {
            this->now = second;
            co_return take(co_await store.get_sessions_for_clients("r1", clients)).size();
        };

        this->now = T + 100;
        EXPECT_EQ(co_await read_at_once([](int) { return true; }), sessions * reads_per_session);
        this->now = T + 200;
        EXPECT_EQ(co_await read_at_once([](int i) { return i % 2 == 0; }), sessions / 2 * reads_per_session);
        EXPECT_EQ(co_await listed_at(T + 699), std::size_t{sessions});
        EXPECT_EQ(co_await listed_at(T + 700), std::size_t{sessions / 2});  // the odd ones at T + 700
        EXPECT_EQ(co_await listed_at(T + 799), std::size_t{sessions / 2});
        EXPECT_EQ(co_await listed_at(T + 800), 0U);

        // The odd ones ended at T + 700: the reads and the sweep delete them, the even ones slide.
        const auto odd = [](int i) { return i % 2 == 1; };
        this->now = T + 701;
        EXPECT_EQ(co_await read_at_once([](int) { return true; }), sessions / 2 * reads_per_session);
        EXPECT_EQ(co_await listed_at(T + 1300), std::size_t{sessions / 2});
        EXPECT_EQ(co_await listed_at(T + 1301), 0U);
        this->now = T + 650;  // within the odd ones' old deadline: only deleted sessions stay absent
        EXPECT_EQ(co_await read_at_once(odd), 0);
    });
}

TYPED_TEST(SessionStoreContract, ARepeatedIdIsRefusedOrReplacedAsTheStoreDefines) {
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.upsert_session("same", realm("r1", 3600, 600), alice, "_ea_=first"));
        this->now = T + 5;
        const auto again = co_await store.upsert_session("same", realm("r2", 3600, 600), bob, "_ea_=second");
        const auto stored = take(co_await store.get_session("same"));
        if (!stored) {
            ADD_FAILURE() << "the session is gone";
            co_return;
        }
        if constexpr (TypeParam::replaces_repeated_id) {
            EXPECT_TRUE(again) << failure_text(again);
            EXPECT_EQ(stored->cookie_string, "_ea_=second");
            EXPECT_EQ(stored->realm_id, "r2");
            EXPECT_EQ(stored->username, "bob");
            EXPECT_EQ(stored->created_at, T + 5);
        } else {
            EXPECT_TRUE(failure_text(again).starts_with(TypeParam::repeated_id_failure)) << failure_text(again);
            EXPECT_EQ(stored->cookie_string, "_ea_=first");
            EXPECT_EQ(stored->realm_id, "r1");
            EXPECT_EQ(stored->username, "alice");
            EXPECT_EQ(stored->created_at, T);
        }
    });
}

TYPED_TEST(SessionStoreContract, ListingsShowOnlyLiveSessionsOfTheListedClientsInTheRealm) {
    constexpr bool redis_end = TypeParam::ends_in_second_of_absolute_end;
    constexpr bool clocked = TypeParam::idle_limit_follows_clock;
    const std::vector<std::string> listed_after_end{"a2"};
    const std::vector<std::string> listed_alice{"a1", "a2"};
    const std::vector<std::string> listed_alice_twice =
        TypeParam::lists_a_repeated_client_once ? listed_alice : std::vector<std::string>{"a1", "a1", "a2", "a2"};
    const std::vector<std::string> listed_jwt_and_bob{"b1", "j1"};
    const std::vector<AuthenticatedClientScheme> just_alice{alice};
    const std::vector<AuthenticatedClientScheme> alice_twice{alice, alice};
    const std::vector<AuthenticatedClientScheme> jwt_and_bob{alice_jwt, bob};
    const std::vector<AuthenticatedClientScheme> nobody;
    const std::vector<AuthenticatedClientScheme> padded{{"alice ", AuthScheme::UsernamePassword}};
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.upsert_session("a1", realm("r1", 100, 600), alice, "_ea_=a1"));
        take(co_await store.upsert_session("a2", realm("r1", 3600, 600), alice, "_ea_=a2"));
        take(co_await store.upsert_session("j1", realm("r1", 3600, 600), alice_jwt, "_ea_=j1"));
        take(co_await store.upsert_session("b1", realm("r1", 3600, 600), bob, "_ea_=b1"));
        take(co_await store.upsert_session("o1", realm("r2", 3600, 600), alice, "_ea_=o1"));
        take(co_await store.upsert_session("o10", realm("r10", 3600, 600), alice, "_ea_=o10"));
        if constexpr (clocked) {
            this->now = T - 700;  // its idle deadline passed at T - 100
            take(co_await store.upsert_session("idle", realm("r1", 3600, 600), alice, "_ea_=idle"));
            this->now = T;
        }

        const auto listed = take(co_await store.get_sessions_for_clients("r1", just_alice));
        EXPECT_EQ(sorted_ids(listed), listed_alice);
        EXPECT_EQ(listed.at(0).session.auth_scheme, "\"up\"");
        EXPECT_EQ(sorted_ids(take(co_await store.get_sessions_for_clients("r1", alice_twice))), listed_alice_twice);
        EXPECT_EQ(sorted_ids(take(co_await store.get_sessions_for_clients("r1", jwt_and_bob))), listed_jwt_and_bob);
        EXPECT_TRUE(take(co_await store.get_sessions_for_clients("r1", nobody)).empty());
        EXPECT_TRUE(take(co_await store.get_sessions_for_clients("R1", just_alice)).empty()) << "realm ids are exact";
        EXPECT_TRUE(take(co_await store.get_sessions_for_clients("r", just_alice)).empty()) << "realm ids are exact";
        EXPECT_TRUE(take(co_await store.get_sessions_for_clients("r1", padded)).empty()) << "user names are exact";

        // The second of a1's absolute end: listed on Redis only, and past it on none.
        this->now = T + 100;
        const auto at_end = sorted_ids(take(co_await store.get_sessions_for_clients("r1", just_alice)));
        EXPECT_EQ(at_end, redis_end ? listed_alice : listed_after_end);
        this->now = T + 101;
        EXPECT_EQ(sorted_ids(take(co_await store.get_sessions_for_clients("r1", just_alice))), listed_after_end);
        if constexpr (clocked) {
            // Listing moved no idle deadline: a2, never read, ended at T + 600.
            this->now = T + 601;
            EXPECT_FALSE(take(co_await store.get_session("a2")));
        }
    });
}

// A listing gives each session's idle deadline: the realm's idle limit from the login, never past
// the absolute end, and after a read the deadline that read gave it. Redis counts its keys' expiry
// in real time, so a real second that begins between a login and the listing takes one off.
TYPED_TEST(SessionStoreContract, ListingsGiveEachSessionsDeadlines) {
    constexpr std::int64_t slack = TypeParam::idle_limit_follows_clock ? 0 : 1;
    struct Deadlines {
        const char* id;
        std::int64_t idle;
        std::int64_t end;
    };
    const auto expect_deadlines = [](std::vector<session::ListedSession> listed, const std::vector<Deadlines>& expected) {
        std::ranges::sort(listed, {}, [](const session::ListedSession& one) { return one.session.session_id; });
        ASSERT_EQ(listed.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(listed[i].session.session_id, expected[i].id);
            EXPECT_LE(listed[i].idle_deadline(), expected[i].idle) << expected[i].id;
            EXPECT_GE(listed[i].idle_deadline(), expected[i].idle - slack) << expected[i].id;
            EXPECT_EQ(listed[i].absolute_end(), expected[i].end) << expected[i].id;
        }
    };
    const std::vector<AuthenticatedClientScheme> just_alice{alice};
    const std::vector<Deadlines> at_login{{"endless", T + 60, max_int64}, {"idle", T + 60, T + 3600}, {"short", T + 30, T + 30}};
    const std::vector<Deadlines> after_read{{"endless", T + 60, max_int64}, {"idle", T + 80, T + 3600}, {"short", T + 30, T + 30}};
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.upsert_session("idle", realm("r1", 3600, 60), alice, "_ea_=idle"));
        take(co_await store.upsert_session("short", realm("r1", 30, 600), alice, "_ea_=short"));
        take(co_await store.upsert_session("endless", realm("r1", max_int64, 60), alice, "_ea_=endless"));
        expect_deadlines(take(co_await store.get_sessions_for_clients("r1", just_alice)), at_login);
        if constexpr (TypeParam::idle_limit_follows_clock) {
            this->now = T + 20;
            EXPECT_TRUE(take(co_await store.get_session("idle")));
            this->now = T + 25;
            expect_deadlines(take(co_await store.get_sessions_for_clients("r1", just_alice)), after_read);
        }
    });
}

// Names may hold the ':' that some stores join keys with: realm "a:b" with user "c" and realm "a"
// with user "b:c" are two clients, and each listing gives only its own sessions.
TYPED_TEST(SessionStoreContract, ListingsTellClientsApartWhoseNamesJoinAlike) {
    const std::vector<AuthenticatedClientScheme> c{{"c", AuthScheme::UsernamePassword}};
    const std::vector<AuthenticatedClientScheme> b_c{{"b:c", AuthScheme::UsernamePassword}};
    const std::vector<std::string> of_c{"of-c"};
    const std::vector<std::string> of_b_c{"of-b-c"};
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.upsert_session("of-c", realm("a:b", 3600, 600), c[0], "_ea_=1"));
        take(co_await store.upsert_session("of-b-c", realm("a", 3600, 600), b_c[0], "_ea_=2"));
        EXPECT_EQ(sorted_ids(take(co_await store.get_sessions_for_clients("a:b", c))), of_c);
        EXPECT_EQ(sorted_ids(take(co_await store.get_sessions_for_clients("a", b_c))), of_b_c);
    });
}

TYPED_TEST(SessionStoreContract, DeletesByIdByRealmAndTheSweep) {
    const std::vector<std::string> kept{"d1", "d2", "d3", "1", "499"};
    std::vector<std::string> doomed{"d1", "unknown", std::string("d2\0x", 4)};
    for (int i = 0; i < 500; ++i) doomed.push_back(std::to_string(i));  // a long list, "1" and "499" among them
    const std::vector<std::string> none;
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        for (const std::string& id : kept) take(co_await store.upsert_session(id, realm("r1", 3600, 600), alice, id));
        take(co_await store.upsert_session("short", realm("r1", 10, 600), alice, "short"));
        take(co_await store.upsert_session("idle", realm("r1", 3600, 11), alice, "idle"));
        take(co_await store.upsert_session("other", realm("r2", 3600, 600), alice, "other"));
        take(co_await store.upsert_session("other10", realm("r10", 3600, 600), alice, "other10"));
        take(co_await store.upsert_session("bearer", realm("r1", 3600, 600), alice_jwt, "bearer"));

        take(co_await store.delete_sessions(doomed));
        take(co_await store.delete_sessions(none));
        EXPECT_FALSE(take(co_await store.get_session("d1")));
        EXPECT_FALSE(take(co_await store.get_session("1")));
        EXPECT_FALSE(take(co_await store.get_session("499")));
        EXPECT_TRUE(take(co_await store.get_session("d2"))) << "an id with a NUL byte names no other session";
        EXPECT_FALSE(take(co_await store.get_session(doomed[2]))) << "nor does it find one";

        // The second of "idle"'s idle deadline and past "short"'s absolute end.
        this->now = T + 11;
        const std::uint64_t swept = take(co_await store.delete_expired_sessions());
        const bool idle_swept = TypeParam::sweep_deletes && TypeParam::idle_limit_follows_clock;
        EXPECT_EQ(swept, (TypeParam::sweep_deletes ? 1u : 0u) + (idle_swept ? 1u : 0u)) << "the sessions deleted";
        this->now = T + 5;  // back inside both lifetimes: only a deleted row stays absent
        EXPECT_EQ(take(co_await store.get_session("short")).has_value(), !TypeParam::sweep_deletes);
        EXPECT_EQ(take(co_await store.get_session("idle")).has_value(),
                  !(TypeParam::sweep_deletes && TypeParam::idle_limit_follows_clock));

        take(co_await store.delete_sessions_for_realm("r1", session::AuthScheme::Jwt));
        EXPECT_FALSE(take(co_await store.get_session("bearer")));
        EXPECT_TRUE(take(co_await store.get_session("d3"))) << "only the sessions of the scheme";
        take(co_await store.delete_sessions_for_realm("r", std::nullopt));
        EXPECT_TRUE(take(co_await store.get_session("d3"))) << "realm ids are exact";
        take(co_await store.delete_sessions_for_realm("r1", std::nullopt));
        EXPECT_FALSE(take(co_await store.get_session("d3")));
        EXPECT_TRUE(take(co_await store.get_session("other")));
        EXPECT_TRUE(take(co_await store.get_session("other10")));
    });
}

// The account throttle's two counts. Guesses charged at once each see their own count: of 100 at
// once from one client, ten are charged and the rest find the client waiting; after the wait one
// more is charged. A take-back undoes only its own charge, never below zero, and nothing once the
// count was cleared; keys compare exactly, ':' in names and IPv6 clients included.
TYPED_TEST(SessionStoreContract, LoginChargesAreCountedOnceEachAndTakenBackOnlyByTheirCharge) {
    using session::LoginAccount;
    using session::LoginCharge;
    using session::LoginGuess;
    constexpr std::int64_t at = T * 1000;
    const LoginAccount alice{"r1", "alice", "\"up\""};
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        std::vector<LoginCharge> charges;
        AtOnce at_once(co_await asio::this_coro::executor);
        for (int i = 0; i < 100; ++i) {
            at_once.start(store.charge_login(alice, LoginGuess{"2001:db8::/64", i + 1}, at),
                          [&](auto charged) { charges.push_back(take(std::move(charged))); });
        }
        co_await at_once.all_done();
        EXPECT_EQ(std::ranges::count_if(charges, &LoginCharge::charged), 10);
        std::vector<std::int64_t> counts;
        for (const auto& charge : charges) {
            if (charge.charged) counts.push_back(charge.client_failures);
        }
        std::ranges::sort(counts);
        EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        const LoginCharge waiting = *std::ranges::find(charges, false, &LoginCharge::charged);
        EXPECT_EQ(waiting.client_failures, 10);
        EXPECT_EQ(waiting.client_last_ms, at);

        EXPECT_FALSE(take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 200}, at + 999)).charged);
        const LoginCharge eleventh = take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 201}, at + 1000));
        EXPECT_TRUE(eleventh.charged);
        EXPECT_EQ(eleventh.client_failures, 11);
        EXPECT_EQ(eleventh.account_failures, 11);
        EXPECT_FALSE(take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 202}, at + 1000)).charged);

        // Other accounts and clients are other counts.
        for (const auto& [account, client] :
             {std::pair{LoginAccount{"r1", "Alice", "\"up\""}, "2001:db8::/64"}, {LoginAccount{"r", "1alice", "\"up\""}, "2001:db8::/64"},
              {LoginAccount{"r1:", "alice", "\"up\""}, "2001:db8::/64"}, {LoginAccount{"r1", "alice", "\"jwt\""}, "2001:db8::/64"},
              {alice, "2001:db8:0:1::/64"}, {alice, "2001:db8::/6"}}) {
            const LoginCharge other = take(co_await store.charge_login(account, LoginGuess{client, 300}, at + 1000));
            EXPECT_TRUE(other.charged) << account.realm_id << account.username << account.scheme << client;
            EXPECT_EQ(other.client_failures, 1) << account.realm_id << account.username << account.scheme << client;
        }

        // Taken back twice, the eleventh goes back once; a take-back after a clear does nothing.
        take(co_await store.take_back_login(alice, "2001:db8::/64", eleventh));
        const LoginCharge again = take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 203}, at + 2000));
        EXPECT_EQ(again.client_failures, 11);
        take(co_await store.record_login_success(alice, "2001:db8::/64", at + 2000));
        take(co_await store.take_back_login(alice, "2001:db8::/64", again));
        const LoginCharge fresh = take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 204}, at + 2000));
        EXPECT_EQ(fresh.client_failures, 1);
        take(co_await store.take_back_login(alice, "2001:db8::/64", fresh));
        take(co_await store.take_back_login(alice, "2001:db8::/64", fresh));
        EXPECT_EQ(take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 205}, at + 2000)).client_failures, 1);

        // A client count lapses after its last charge.
        const std::int64_t lapsed = at + 2000 + session::client_failures_kept_ms;
        EXPECT_EQ(take(co_await store.charge_login(alice, LoginGuess{"2001:db8::/64", 206}, lapsed)).client_failures, 1);
    });
}

// Over the account's cap, only known clients pass; the window closes an hour after its first
// charge; forgetting, clearing and the sweep (where stores sweep) end what they name.
TYPED_TEST(SessionStoreContract, TheAccountCountKnowsItsClientsAndItsWindow) {
    using session::LoginAccount;
    using session::LoginCharge;
    using session::LoginGuess;
    constexpr std::int64_t at = T * 1000;
    const LoginAccount bob{"r1", "bob", "\"up\""};
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        this->now = T;
        take(co_await store.record_login_success(bob, "192.0.2.1", at));
        std::vector<LoginCharge> charges;
        AtOnce at_once(co_await asio::this_coro::executor);
        std::vector<std::string> clients;
        for (int i = 0; i < 120; ++i) clients.push_back("198.51.100." + std::to_string(i));
        for (int i = 0; i < 120; ++i) {
            at_once.start(store.charge_login(bob, LoginGuess{clients[i], i + 1}, at),
                          [&](auto charged) { charges.push_back(take(std::move(charged))); });
        }
        co_await at_once.all_done();
        std::vector<std::int64_t> counts;
        for (const auto& charge : charges) {
            EXPECT_TRUE(charge.charged);
            EXPECT_FALSE(charge.known_client);
            counts.push_back(charge.account_failures);
        }
        std::ranges::sort(counts);
        EXPECT_EQ(counts.front(), 1);
        EXPECT_EQ(counts.back(), 120);
        EXPECT_EQ(std::ranges::adjacent_find(counts), counts.end()) << "two charges saw one count";

        const LoginCharge known = take(co_await store.charge_login(bob, LoginGuess{"192.0.2.1", 500}, at + 10));
        EXPECT_TRUE(known.known_client);
        EXPECT_EQ(known.account_window_start_ms, at);
        EXPECT_TRUE(session::account_over_cap(known));
        take(co_await store.take_back_login(bob, "192.0.2.1", known));
        EXPECT_EQ(take(co_await store.charge_login(bob, LoginGuess{"192.0.2.1", 501}, at + 10)).account_failures, 121);

        const LoginCharge next_window =
            take(co_await store.charge_login(bob, LoginGuess{"198.51.100.0", 502}, at + session::account_window_ms));
        EXPECT_EQ(next_window.account_failures, 1);
        EXPECT_EQ(next_window.account_window_start_ms, at + session::account_window_ms);

        take(co_await store.forget_known_clients("r1", "bob"));
        take(co_await store.forget_known_clients("r1", "nobody"));
        for (int i = 0; i < 101; ++i) {
            take(co_await store.charge_login(bob, LoginGuess{clients[i % 100], 600 + i}, at + session::account_window_ms));
        }
        EXPECT_FALSE(
            take(co_await store.charge_login(bob, LoginGuess{"192.0.2.1", 800}, at + session::account_window_ms)).known_client);

        take(co_await store.clear_login_throttle("r1", "bob"));
        take(co_await store.clear_login_throttle("r1", "nobody"));
        const LoginCharge cleared =
            take(co_await store.charge_login(bob, LoginGuess{"198.51.100.0", 801}, at + session::account_window_ms));
        EXPECT_EQ(cleared.client_failures, 1);
        EXPECT_EQ(cleared.account_failures, 1);

        if constexpr (TypeParam::sweep_deletes) {
            this->now = T + (session::account_window_ms + session::account_window_ms) / 1000;
            take(co_await store.delete_expired_sessions());
            const LoginCharge swept =
                take(co_await store.charge_login(bob, LoginGuess{"198.51.100.0", 802}, at));
            EXPECT_EQ(swept.client_failures, 1) << "the lapsed count was swept, so an older charge opens a new one";
            EXPECT_EQ(swept.account_failures, 1);
        }
    });
}

// The copy between stores: rows written as they are read back as they are, page by page, also
// where names hold what a Redis key joins them with (':' in a user name, an IPv6 client). Redis
// keeps no charge that last moved a count: the rows' equal the opening one's.
TYPED_TEST(SessionStoreContract, ImportedRowsExportAsTheyWereInPages) {
    using base::StoredRow;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t now_ms = now * 1000;
    this->now = now;
    const auto text = [](const char* value) { return base::StoredValue(std::string(value)); };
    const auto number = [](std::int64_t value) { return base::StoredValue(value); };
    const std::string alice_id(64, 'a');
    const std::vector<std::vector<StoredRow>> rows = {
        {{base::StoredValue(alice_id), text("r1"), text("a:li:ce"), text("\"up\""), text("_ea_=a"), number(now + 500),
          number(600), number(3600), number(now - 100)},
         {base::StoredValue(std::string(64, 'b')), text("r1"), text("bob"), text("\"jwt\""), text("_ea_=b"),
          number(now + 50), number(600), number(3600), number(now - 3000)}},
        {{text("r1"), text("a:li:ce"), text("\"up\""), text("2001:db8:1::/64"), number(3), number(now_ms - 1000),
          number(7), number(7)},
         {text("r1"), text("bob"), text("\"up\""), text("192.0.2.1"), number(1), number(now_ms - 5), number(9), number(9)}},
        {{text("r1"), text("a:li:ce"), text("\"up\""), number(4), number(now_ms - 60'000), number(7)}},
        {{text("r1"), text("a:li:ce"), text("\"up\""), text("2001:db8:1::/64"), number(now_ms + 86'400'000)},
         {text("r1"), text("a:li:ce"), text("\"up\""), text("192.0.2.9"), number(now_ms + 1'000'000)}},
    };
    this->with_store([&](SessionStore& store) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < session::copied_session_tables.size(); ++i) {
            const auto& table = session::copied_session_tables[i];
            EXPECT_EQ(take(co_await store.import_rows(table, rows[i])), rows[i].size()) << table.name;
            EXPECT_EQ(co_await exported_rows(store, table, 1), sorted(rows[i])) << table.name;
        }
        const auto alice = take(co_await store.get_session(alice_id));
        EXPECT_EQ(alice.value_or(SessionData{}).username, "a:li:ce");
        EXPECT_EQ(alice.value_or(SessionData{}).created_at, now - 100);
    });
}

}  // namespace
}  // namespace sentrel::testing
