// The PostgreSQL session store through its factory: schema, lifetime rules, client listings,
// deletes of id lists and the connection failure.

#include <gtest/gtest.h>

#include "drivers/postgres/pool.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "server/stores/session_store_factory.hpp"
#include "session/impls/postgres_session_store.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::session {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::run_coroutine;
using testing::take;

Realm realm_named(std::string id, std::int64_t max_age, std::int64_t max_stale_age) {
    Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = max_age;
    realm.session_max_stale_age_seconds = max_stale_age;
    return realm;
}

AuthenticatedClientScheme client(std::string username, AuthScheme scheme = AuthScheme::UsernamePassword) {
    return AuthenticatedClientScheme{std::move(username), scheme};
}

class PostgresSessions : public testing::PostgresSchemaTest {
protected:
    // A store on its own pool with a clock the test sets.
    void with_store(std::function<asio::awaitable<void>(SessionStore&)> body) {
        run_coroutine([&]() -> asio::awaitable<void> {
            auto created = take(co_await server::stores::create_session_store_with_collector(params(), 3600));
            created.collector->abort();
            auto pool = take(co_await drivers::open_postgres_pool(params().connection_url, drivers::pool_settings(2, 0, 5, 60)));
            PostgresSessionStore store(std::move(pool), [this] { return now_; });
            co_await body(store);
        });
    }

    std::int64_t now_ = 1'000'000;
};

TEST_F(PostgresSessions, SchemaIsCreatedOnceWithItsIndexes) {
    with_store([](SessionStore&) -> asio::awaitable<void> { co_return; });
    with_store([](SessionStore&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(count("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = 'session' "
                    "AND indexname IN ('idx_session_stale_at', 'idx_session_realm_user')"),
              2);
}

TEST_F(PostgresSessions, SessionsSlideUntilTheirEnd) {
    const Realm realm = realm_named("r", 100, 30);
    const std::string id(64, 'a');
    with_store([&](SessionStore& store) -> asio::awaitable<void> {
        take(co_await store.upsert_session(id, realm, client("u"), "cookie"));
        EXPECT_TRUE(failure_text(co_await store.upsert_session(id, realm, client("u"), "again"))
                        .starts_with("Failed to insert session: "));
        now_ += 30;  // the second of the idle deadline is still live
        auto session = take(co_await store.get_session(id));
        if (!session) throw std::runtime_error("session missing");
        EXPECT_EQ(session->session_id, id);
        EXPECT_EQ(session->auth_scheme, "\"up\"");
        EXPECT_EQ(session->cookie_string, "cookie");
        now_ += 30;
        EXPECT_TRUE(take(co_await store.get_session(id)).has_value());
        now_ += 31;
        EXPECT_FALSE(take(co_await store.get_session(id)).has_value());
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 0);
}

TEST_F(PostgresSessions, ListingsMatchClientsOnceAndSweepsRemoveEndedSessions) {
    const Realm realm = realm_named("r", 100, 30);
    const Realm other = realm_named("r2", 100, 30);
    const std::vector<AuthenticatedClientScheme> clients{client("u"), client("u"), client("v", AuthScheme::Jwt),
                                                         client("w")};
    std::vector<std::string> many;
    for (int i = 0; i < 500; ++i) many.push_back(std::to_string(i));
    with_store([&](SessionStore& store) -> asio::awaitable<void> {
        take(co_await store.upsert_session("s1", realm, client("u"), "c1"));
        take(co_await store.upsert_session("s2", realm, client("v", AuthScheme::Jwt), "c2"));
        take(co_await store.upsert_session("s3", realm, client("v"), "c3"));
        take(co_await store.upsert_session("s4", other, client("u"), "c4"));
        auto listed = take(co_await store.get_sessions_for_clients("r", clients));
        EXPECT_EQ(listed.size(), 2U);
        now_ += 30;  // at the idle deadline: not listed, and swept
        EXPECT_TRUE(take(co_await store.get_sessions_for_clients("r", clients)).empty());
        take(co_await store.delete_expired_sessions());
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 0);

    now_ = 2'000'000;
    with_store([&](SessionStore& store) -> asio::awaitable<void> {
        take(co_await store.upsert_session("1", realm, client("u"), "c"));
        take(co_await store.upsert_session("499", realm, client("u"), "c"));
        take(co_await store.upsert_session("keep", other, client("u"), "c"));
        take(co_await store.delete_sessions(many));
        EXPECT_EQ(take(co_await store.get_sessions_for_clients("r2", clients)).size(), 1U);
        take(co_await store.delete_sessions_for_realm("r"));
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 1);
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
