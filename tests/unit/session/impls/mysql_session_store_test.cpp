// The MySQL session store and its schema against a real server.

#include <gtest/gtest.h>

#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "session/impls/mysql_session_store.hpp"

namespace sentrel {
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;

namespace {

namespace asio = boost::asio;
using session::MySqlSessionStore;
using testing::failure_text;
using testing::take;

class MySqlSessions : public testing::MySqlTest {
protected:
    // Runs `body(store)` on a store whose clock reads `now_`, after creating the schema twice.
    void with_sessions(std::function<asio::awaitable<void>(MySqlSessionStore&)> body) {
        testing::run_coroutine([&]() -> asio::awaitable<void> {
            auto pool = take(co_await drivers::open_mysql_pool(url(), drivers::PoolSettings{}));
            take(co_await session::create_mysql_session_schema(pool));
            take(co_await session::create_mysql_session_schema(pool));
            MySqlSessionStore store(std::move(pool), [this] { return now_; });
            co_await body(store);
        });
    }

    std::int64_t now_ = 1000;
};

Realm realm_named(std::string id) {
    Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 600;
    return realm;
}

TEST_F(MySqlSessions, StoreSlideListAndDelete) {
    const std::string long_id(64, 'a');
    sentrel_client::models::AuthenticatedClientScheme alice{"alice", AuthScheme::UsernamePassword};
    const std::vector<sentrel_client::models::AuthenticatedClientScheme> clients(1, alice);
    const std::vector<std::string> ids{long_id, "other"};
    with_sessions([&](MySqlSessionStore& store) -> asio::awaitable<void> {
        const Realm realm = realm_named("r1");
        take(co_await store.upsert_session(long_id, realm, alice, "cookie"));
        take(co_await store.upsert_session("other", realm, alice, "cookie 2"));
        EXPECT_TRUE(failure_text(co_await store.upsert_session(long_id, realm, alice, "again"))
                        .starts_with("Failed to insert session: "));
        now_ = 1500;
        auto found = take(co_await store.get_session(long_id));
        EXPECT_EQ(found.value_or(session::SessionData{}).cookie_string, "cookie");
        EXPECT_EQ(take(co_await store.get_sessions_for_clients("r1", clients)).size(), 2u);
        // "other" was not read, so its idle deadline (1600) passes first.
        now_ = 1700;
        EXPECT_EQ(take(co_await store.get_sessions_for_clients("r1", clients)).size(), 1u);
        take(co_await store.delete_expired_sessions());
        take(co_await store.delete_sessions(ids));
        EXPECT_FALSE(take(co_await store.get_session(long_id)).has_value());
    });
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                   "AND table_name = 'session' AND index_name LIKE 'idx_session_%'"),
              "4");
}

}  // namespace
}  // namespace sentrel
