// The MySQL session store's own rules against a real server: its schema. What every session store
// shares is in the contract suite (tests/contract/stores).

#include <gtest/gtest.h>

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
        take(co_await session::create_mysql_session_schema(pool));
        take(co_await session::create_mysql_session_schema(pool));
    });
    EXPECT_EQ(text("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                   "AND table_name = 'session' AND index_name LIKE 'idx_session_%'"),
              "4");
}

}  // namespace
}  // namespace sentrel
