// The PostgreSQL credential store's own rules: schema and first-start seeding, migrations, the
// depth of its JSON documents and the driver's failure. What every SQL store shares is in the
// contract suite (tests/contract/stores).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/database/store_fixture.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "server/stores/database_factory.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using testing::failure_text;
using testing::run_coroutine;
using testing::realm_named;
using testing::take;

class PostgresCredentialStore : public testing::PostgresSchemaTest {
protected:
    void with_store(std::function<asio::awaitable<void>(Database&)> body) {
        run_coroutine([&]() -> asio::awaitable<void> {
            auto store = take(co_await server::stores::create_database(testing::pools().cpu, params()));
            co_await body(*store);
        });
    }
};

TEST_F(PostgresCredentialStore, FirstStartCreatesTheTablesAndSeedsOnce) {
    with_store([&](Database& store) -> asio::awaitable<void> {
        EXPECT_TRUE(take(co_await store.validate_userpass("_", "admin", testing::initial_password)));
        co_return;
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema()"), 9);
    EXPECT_EQ(text("SELECT admin_id || '|' || realm_id FROM admin_realms"), "admin|_");
    EXPECT_EQ(text("SELECT totp_enabled::text FROM admin"), "NULL");
    // A second start changes nothing and needs no password.
    ::unsetenv(testing::initial_password_variable);
    with_store([&](Database&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(count("SELECT COUNT(*) FROM userpass"), 1);
}

TEST_F(PostgresCredentialStore, OlderTablesGetTheirMissingColumns) {
    sql("CREATE TABLE realm (id TEXT PRIMARY KEY, auth_params JSONB NOT NULL, cookie_max_age_seconds BIGINT NOT "
        "NULL, max_stale_age_seconds BIGINT NOT NULL)");
    sql("CREATE TABLE userpass (realm TEXT NOT NULL, username TEXT NOT NULL, password BYTEA NOT NULL, "
        "change_password BOOLEAN NOT NULL DEFAULT FALSE, PRIMARY KEY (realm, username))");
    sql(R"(INSERT INTO realm VALUES ('old', '{"jwt_params":null}', 60, 30))");
    sql("INSERT INTO userpass VALUES ('old', 'u', 'x', false)");
    with_store([&](Database& store) -> asio::awaitable<void> {
        auto realm = take(co_await store.get_realm("old"));
        EXPECT_EQ(realm->certificate_max_age_seconds, 31536000);
        auto user = take(co_await store.get_userpass("old", "u"));
        EXPECT_TRUE(user->roles.empty());
        EXPECT_FALSE(user->extra_claims.has_value());
        EXPECT_EQ(user->password_hash, "");
    });
    // A store with a realm is not seeded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM admin"), 0);
}

// A stored document as deep as the server will keep is read on the event loop's fiber stack.
TEST_F(PostgresCredentialStore, RealmDocumentsAsDeepAsTheServerKeepsAreRead) {
    with_store([this](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("deep")));
        const int depth = 5000;
        sql(fmt::format("UPDATE realm SET auth_params = jsonb_set(auth_params, '{{unknown}}', '{}{}'::jsonb) "
                        "WHERE id = 'deep'",
                        std::string(depth, '['), std::string(depth, ']')));
        auto realm = co_await store.get_realm("deep");
        EXPECT_TRUE(realm.has_value());
    });
}

TEST_F(PostgresCredentialStore, AnUnreachableServerFailsWithTheDriverText) {
    auto unreachable = params();
    unreachable.connection_url = "postgres://sentrel:sentrel@127.0.0.1:1/sentrel";
    run_coroutine([&]() -> asio::awaitable<void> {
        const auto text = failure_text(co_await server::stores::create_database(testing::pools().cpu, unreachable));
        EXPECT_TRUE(text.starts_with("DB initialization error: ")) << text;
        EXPECT_EQ(text.find("sentrel:sentrel"), std::string::npos) << text;
    });
}

}  // namespace
}  // namespace sentrel::database
