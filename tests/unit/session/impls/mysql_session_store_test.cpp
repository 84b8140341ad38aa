// The MySQL session store's own rules against a real server: its schema, and reads that fail
// together. What every session store shares is in the contract suite (tests/contract/stores).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/at_once.hpp"

#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "session/impls/mysql_session_store.hpp"

namespace sentrel {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;

namespace {

namespace asio = boost::asio;
using testing::take;

class MySqlSessions : public testing::MySqlTest {};

TEST_F(MySqlSessions, SchemaIsCreatedTwiceWithItsIndexes) {
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
        take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
        take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
    });
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                   "AND table_name = 'session' AND index_name LIKE 'idx_session_%'"),
              "4");
}

// Reads that go out together and fail together (here a row that cannot be read) run again one by
// one, so only the read of that row fails.
TEST_F(MySqlSessions, ABatchThatFailsAsAWholeFailsOnlyTheReadsThatFailAlone) {
    const std::vector<std::string> ids{"good-1", "bad", "good-2", "missing", "good-3"};
    const std::int64_t now = 1'000'000;
    Realm realm;
    realm.id = "r1";
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 600;
    const sentrel_client::models::AuthenticatedClientScheme alice{"alice", AuthScheme::UsernamePassword};
    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
        take(co_await session::open_mysql_session_schema(pool, drivers::OlderSchema::Upgrade));
        session::MySqlSessionStore store(pool, [now] { return now; });
        for (const auto& id : ids) {
            if (id == "missing") continue;
            const std::string cookie = "_ea_=" + id;
            take(co_await store.upsert_session(id, realm, alice, cookie));
        }
    });
    sql("ALTER TABLE session MODIFY cookie_string TEXT NULL");
    sql("UPDATE session SET cookie_string = NULL WHERE session_id = 'bad'");

    testing::run_coroutine([&]() -> asio::awaitable<void> {
        auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
        session::MySqlSessionStore store(pool, [now] { return now; });
        std::vector<std::string> got(ids.size());
        testing::AtOnce at_once(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            at_once.start(store.get_session(ids[i]), [&got, i](auto result) {
                got[i] = !result ? "failed" : *result ? (*result)->cookie_string : "none";
            });
        }
        co_await at_once.all_done();
        EXPECT_EQ(got, (std::vector<std::string>{"_ea_=good-1", "failed", "_ea_=good-2", "none", "_ea_=good-3"}));
    });
}

}  // namespace
}  // namespace sentrel
