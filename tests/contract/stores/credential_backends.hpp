#pragma once
// The three SQL credential stores as fixtures of one shape for the contract suite:
// `with_store(body)` runs `body(store)` on a fresh store opened through the start-up factory.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "server/stores/database_factory.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::testing {

using CredentialBody = std::function<boost::asio::awaitable<void>(database::Database&)>;

class SqliteCredentialBackend : public ::testing::Test {
public:
    static constexpr const char* name = "SQLite";

protected:
    void with_store(const CredentialBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await file_.open());
            co_await body(*store);
        });
    }

private:
    SqliteStoreFile file_;
};

class PostgresCredentialBackend : public PostgresSchemaTest {
public:
    static constexpr const char* name = "PostgreSQL";

protected:
    void with_store(const CredentialBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await server::stores::create_database(params()));
            co_await body(*store);
        });
    }
};

class MySqlCredentialBackend : public MySqlTest {
public:
    static constexpr const char* name = "MySQL";

protected:
    void with_store(const CredentialBody& body) { MySqlTest::with_store(body); }
};

}  // namespace sentrel::testing
