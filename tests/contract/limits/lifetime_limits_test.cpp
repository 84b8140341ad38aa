// Session ages and app token leases at and near the 64-bit limits, on the three SQL backends:
// listing, sweeping, reading and renewing must neither overflow nor lose the integer type.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/impls/sql/unix_time.hpp"
#include "drivers/postgres/pool.hpp"
#include "drivers/sqlite/pool.hpp"
#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "session/impls/mysql_session_store.hpp"
#include "session/impls/postgres_session_store.hpp"
#include "session/impls/sqlite_session_store.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;

namespace {

namespace asio = boost::asio;
using sentrel_client::models::AuthenticatedClientScheme;
using testing::take;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
// The starting instant of the injected session clock. The age table subtracts it from i64_max, so
// that creation time plus age lands exactly on the largest value, one step short of overflow.
constexpr std::int64_t T = 1'800'000'000;

struct AgeCase {
    std::int64_t max_age;
    bool live_at_creation;
    bool live_a_second_later;
};
// An age of 1 created at T ends at T + 1: it is listed at T and gone a second later, so the
// absolute end itself no longer counts as live. The age i64_max - T sums to exactly i64_max, while
// i64_max would pass it by T and has to saturate instead of wrapping into the past.
constexpr std::array<AgeCase, 5> age_cases{{
    {-1, false, false},
    {0, false, false},
    {1, true, false},
    {i64_max - T, true, true},
    {i64_max, true, true},
}};

// check_session_ages turns the character after 'u' back into the case index, which works for
// indexes 0 to 9. An eleventh age case would break that lookup.
std::string user_of(std::size_t index) { return "u" + std::to_string(index); }
std::string session_id_of(std::size_t index) { return std::string(63, 'a') + std::to_string(index); }

std::set<std::string> users_listed(const std::vector<session::ListedSession>& sessions) {
    std::set<std::string> users;
    for (const auto& listed : sessions) users.insert(listed.session.username);
    return users;
}

std::set<std::string> users_where(bool AgeCase::*live) {
    std::set<std::string> users;
    for (std::size_t i = 0; i < age_cases.size(); ++i) {
        if (age_cases[i].*live) users.insert(user_of(i));
    }
    return users;
}

// One session per age in one realm, created at T with an idle limit that never binds; `stored`
// counts the rows left in the table.
asio::awaitable<void> check_session_ages(session::SessionStore& store, std::int64_t& now,
                                         std::function<std::int64_t()> stored) {
    // `now` is the variable that the store's clock lambda reads by reference, so assigning it here
    // moves the store's time without any waiting.
    now = T;
    std::vector<AuthenticatedClientScheme> clients;
    for (std::size_t i = 0; i < age_cases.size(); ++i) {
        Realm realm;
        realm.id = "r";
        realm.session_max_age_seconds = age_cases[i].max_age;
        realm.session_max_stale_age_seconds = i64_max;
        clients.push_back({user_of(i), AuthScheme::UsernamePassword});
        take(co_await store.upsert_session(session_id_of(i), realm, clients.back(), "cookie"));
    }
    // No sweep has been asked for yet, so the sessions of age -1 and 0 must be left out by the
    // listing's own check.
    const auto at_creation = take(co_await store.get_sessions_for_clients("r", clients));
    EXPECT_EQ(users_listed(at_creation), users_where(&AgeCase::live_at_creation));
    for (const auto& listed : at_creation) {
        const auto& session = listed.session;
        EXPECT_EQ(session.max_age_seconds, age_cases[session.username[1] - '0'].max_age) << session.username;
    }

    now = T + 1;
    EXPECT_EQ(users_listed(take(co_await store.get_sessions_for_clients("r", clients))),
              users_where(&AgeCase::live_a_second_later));
    take(co_await store.delete_expired_sessions());
    // The rows are counted in the table because a listing would hide ended sessions that the sweep
    // had missed. Two should be left, u3 and u4.
    EXPECT_EQ(stored(), static_cast<std::int64_t>(users_where(&AgeCase::live_a_second_later).size()));

    // Reading slides the idle deadline to the saturated end and keeps the session listed.
    const auto endless = take(co_await store.get_session(session_id_of(age_cases.size() - 1)));
    EXPECT_EQ(endless.value_or(session::SessionData{}).max_age_seconds, i64_max);
    // If the read above had stored T + 1 + i64_max as a wrapped, negative deadline, this sweep
    // would delete the row and the listing below would miss u4.
    take(co_await store.delete_expired_sessions());
    EXPECT_EQ(users_listed(take(co_await store.get_sessions_for_clients("r", clients))),
              users_where(&AgeCase::live_a_second_later));
}

// Rows no login writes, as a tampered or migrated table may hold them: a read must neither
// overflow nor disagree with the liveness rule, where the database computes the new deadline too.
struct TamperedRow {
    // This is the order of the braces in tampered_rows. It differs from the column order of the
    // INSERT, which places each value by name.
    std::int64_t created_at, stale_at, max_stale_age, max_age;
    std::optional<std::int64_t> stale_at_after;  // none: ended and deleted
};
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
// The rows are read at T. Row 0 adds i64_min to i64_min, which passes the lower limit and must
// still count as ended. Row 5 has a stale_at equal to T and can be read once more, after which T +
// i64_min lies far in the past. Row 6 would slide to T + 1000, but its absolute end, T - 10 + 20 =
// T + 10, comes first.
constexpr std::array<TamperedRow, 7> tampered_rows{{
    {i64_min, i64_max, i64_max, i64_min, std::nullopt},
    {i64_min, T + 5, 100, i64_max, std::nullopt},  // the absolute end is -1
    {0, i64_min, i64_max, i64_max, std::nullopt},
    {i64_max, i64_max, i64_max, i64_max, i64_max},  // both sums saturate: nothing to write
    {0, i64_max, i64_max - 10, i64_max, i64_max},
    {T, T, i64_min, i64_max, T + i64_min},  // a negative idle limit ends it at the next read
    {T - 10, T, 1000, 20, T + 10},          // slid to the absolute end
}};

// `sql` runs a statement on the store's database, `scalar` reads the integer a query yields.
asio::awaitable<void> check_tampered_rows(session::SessionStore& store, std::int64_t& now,
                                          const std::function<void(const std::string&)>& sql,
                                          const std::function<std::int64_t(const std::string&)>& scalar) {
    // Writes the row past upsert_session, so that extreme combinations reach the table as they
    // are. The values are pasted into the statement unescaped, which suits the fixed ids and
    // integers used here.
    const auto insert = [&](std::string_view id, const TamperedRow& row) {
        sql(fmt::format("INSERT INTO session (session_id, realm_id, username, auth_scheme, cookie_string, stale_at, "
                        "max_stale_age_seconds, max_age_seconds, created_at) "
                        "VALUES ('{}', 'r', 'u', '\"up\"', 'c', {}, {}, {}, {})",
                        id, row.stale_at, row.max_stale_age, row.max_age, row.created_at));
    };
    for (std::size_t i = 0; i < tampered_rows.size(); ++i) insert(fmt::format("t{}", i), tampered_rows[i]);
    // check_session_ages left the clock at T + 1. Rows 5 and 6 have stale_at T and would be past
    // their idle deadline if the clock were not set back.
    now = T;
    // Listings and the sweep take such rows too: the live ones are listed, the ended ones swept.
    const std::vector<AuthenticatedClientScheme> user{{"u", AuthScheme::UsernamePassword}};
    // Four rows are expected to survive a read but two to be listed: rows 3 and 4 end at i64_max,
    // whereas rows 5 and 6 have a stale_at equal to now. The count must come before the reads,
    // since a read moves row 6 on to T + 10.
    EXPECT_EQ(take(co_await store.get_sessions_for_clients("r", user)).size(), 2U);
    // A copy of the ended row 1 under an id that is not read below. The reads delete the ended "t"
    // rows themselves, so this copy gives the final sweep something to remove.
    insert("swept", tampered_rows[1]);
    for (std::size_t i = 0; i < tampered_rows.size(); ++i) {
        const auto& row = tampered_rows[i];
        const auto session = take(co_await store.get_session(fmt::format("t{}", i)));
        EXPECT_EQ(session.has_value(), row.stale_at_after.has_value()) << "row " << i;
        const auto where = fmt::format("FROM session WHERE session_id = 't{}'", i);
        if (row.stale_at_after) {
            EXPECT_EQ(scalar("SELECT stale_at " + where), *row.stale_at_after) << "row " << i;
        } else {
            EXPECT_EQ(scalar("SELECT COUNT(*) " + where), 0) << "row " << i;
        }
    }
    take(co_await store.delete_expired_sessions());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session WHERE session_id = 'swept'"), 0);
}

// Renewal of a live renewable token for each lease; the end is min(now + lease, i64 max), and
// stays where the lease is below 0.
asio::awaitable<void> check_renewal_leases(database::Database& database) {
    // The renewals run on the real clock, so their exact instant is unknown. Readings taken before
    // and after them bracket it.
    const std::int64_t before = database::sql_store::unix_now();
    // The lease i64_max - before reaches the limit exactly if the renewal falls in the same
    // second, and passes it if a second has gone by. The expected end is i64_max in both cases.
    const std::array<std::int64_t, 5> leases{-5, 3600, i64_max - before, i64_max - 1, i64_max};
    for (std::size_t i = 0; i < leases.size(); ++i) {
        database::AppToken token;
        token.token_hash.assign(32, static_cast<std::uint8_t>(i + 1));
        token.entity = "e";
        // The 100 seconds keep the token live until its renewal. No other expected end equals
        // before + 100, so a renewal that did nothing would show.
        token.expiry = before + 100;
        token.renewable = true;
        token.lease_duration_secs = leases[i];
        token.created_at = before;
        take(co_await database.issue_app_token(token));
        take(co_await database.renew_app_token(token.token_hash, 0));
    }
    const std::int64_t after = database::sql_store::unix_now();
    for (std::size_t i = 0; i < leases.size(); ++i) {
        const std::vector<std::uint8_t> hash(32, static_cast<std::uint8_t>(i + 1));
        const auto found = take(co_await database.lookup_app_token(hash));
        // A wrapped end would lie in the past and could make the lookup come back empty. The
        // failure is recorded and the loop goes on, because the ASSERT macros of gtest use a plain
        // `return`, which a coroutine does not allow.
        if (!found) {
            ADD_FAILURE() << "lease " << leases[i] << " ended the token";
            continue;
        }
        if (leases[i] < 0) {
            EXPECT_EQ(found->expiry, before + 100) << "a lease below 0 keeps the end";
        } else if (leases[i] == 3600) {
            EXPECT_GE(found->expiry, before + 3600);
            EXPECT_LE(found->expiry, after + 3600);
        } else {
            EXPECT_EQ(found->expiry, i64_max) << leases[i];
        }
        EXPECT_EQ(found->lease_duration_secs, leases[i]);
        // A second renewal starts from the saturated end as well.
        take(co_await database.renew_app_token(hash, 0));
    }
}

TEST(SqliteLifetimeLimits, SessionAgesAndTokenLeases) {
    testing::SqliteStoreFile file;
    std::int64_t now = T;
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto database = take(co_await file.open());
        co_await check_renewal_leases(*database);
        drivers::SqliteConnectOptions options;
        options.filename = file.path();
        auto pool = take(co_await drivers::open_sqlite_pool(options, drivers::PoolSettings{}));
        take(co_await session::open_sqlite_session_schema(pool, drivers::OlderSchema::Upgrade));
        session::SqliteSessionStore store(pool, [&] { return now; });
        co_await check_session_ages(store, now, [&] { return file.count("SELECT COUNT(*) FROM session"); });
        co_await check_tampered_rows(
            store, now, [&](const std::string& statement) { take(file.connect()->execute(statement)); },
            [&](const std::string& query) { return file.count(query); });
    });
    // SQLite turns an integer sum that overflows into a floating-point value and can store it
    // despite the column's declared type. Comparing values alone could miss that, so the stored
    // type is checked.
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM app_tokens WHERE typeof(expiry) <> 'integer'"), 0);
}

class PostgresLifetimeLimits : public testing::PostgresSchemaTest {};

TEST_F(PostgresLifetimeLimits, SessionAgesAndTokenLeases) {
    std::int64_t now = T;
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto database = take(co_await server::stores::create_database(testing::pools().cpu, params()));
        co_await check_renewal_leases(*database);
        auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, drivers::PoolSettings{}));
        take(co_await session::open_postgres_session_schema(pool, drivers::OlderSchema::Upgrade));
        session::PostgresSessionStore store(std::move(pool), [&] { return now; });
        co_await check_session_ages(store, now, [&] { return count("SELECT COUNT(*) FROM session"); });
        co_await check_tampered_rows(
            store, now, [&](const std::string& statement) { sql(statement); },
            [&](const std::string& query) { return count(query); });
    });
}

class MySqlLifetimeLimits : public testing::MySqlTest {};

TEST_F(MySqlLifetimeLimits, SessionAgesAndTokenLeases) {
    std::int64_t now = T;
    with_store([&](database::Database& database) -> asio::awaitable<void> {
        co_await check_renewal_leases(database);
        auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
        take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
        session::MySqlSessionStore store(std::move(pool), [&] { return now; });
        co_await check_session_ages(store, now, [&] { return std::stoll(text("SELECT COUNT(*) FROM session")); });
        // text() yields strings here, and std::stoll covers the whole signed 64-bit range, down to
        // the T + i64_min that row 5 expects.
        co_await check_tampered_rows(
            store, now, [&](const std::string& statement) { sql(statement); },
            [&](const std::string& query) { return std::stoll(text(query)); });
    });
}

}  // namespace
}  // namespace sentrel
