// The PostgreSQL session store's own rules, through its factory: its schema and the connection
// failure. What every session store shares is in the contract suite (tests/contract/stores).

#include <gtest/gtest.h>

#include "unit/drivers/postgres/postgres_schema.hpp"
#include "server/stores/session_store_factory.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::run_coroutine;
using testing::take;

class PostgresSessions : public testing::PostgresSchemaTest {
protected:
    // Opens the store through its factory, which creates the schema, and closes it again.
    void open_through_factory() {
        run_coroutine([&]() -> asio::awaitable<void> {
            auto created = take(co_await server::stores::create_session_store_with_collector(params(), 3600));
            created.collector->abort();
        });
    }
};

TEST_F(PostgresSessions, SchemaIsCreatedOnceWithItsIndexes) {
    open_through_factory();
    open_through_factory();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = 'session' "
                    "AND indexname IN ('idx_session_stale_at', 'idx_session_realm_user')"),
              2);
}

TEST_F(PostgresSessions, AnUnreachableServerStopsTheFactory) {
    auto unreachable = params();
    unreachable.connection_url = "postgres://sentrel:sentrel@127.0.0.1:1/sentrel";
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto text = failure_text(co_await server::stores::create_session_store_with_collector(unreachable, 60));
        EXPECT_TRUE(text.starts_with("server initialization error: Failed to connect to PostgreSQL: ")) << text;
    });
}

}  // namespace
}  // namespace sentrel::session
