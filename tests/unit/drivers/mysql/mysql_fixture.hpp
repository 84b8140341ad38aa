#pragma once
// A MySQL database of its own for each test, on the server that SENTREL_TEST_MYSQL_URL names:
// created before the test and dropped after it.

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/mysql/pool.hpp"
#include "server/stores/database_factory.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/services.hpp"

namespace sentrel::testing {

class MySqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        SENTREL_REQUIRE_SERVICE("SENTREL_TEST_MYSQL_URL", server_url_);
        ::setenv("SENTREL_INITIAL_ADMIN_PASSWORD", "first-start secret", 1);
        database_ = fmt::format("sentrel_test_{:016x}", std::random_device{}() * 0x100000001ull ^ std::random_device{}());
        take(server_connection()->execute(fmt::format("CREATE DATABASE {}", database_)));
        created_ = true;
    }

    void TearDown() override {
        if (created_) (void)server_connection()->execute(fmt::format("DROP DATABASE {}", database_));
    }

    // The URL of this test's own database.
    std::string url() const { return server_url_.substr(0, server_url_.rfind('/') + 1) + database_; }

    config::DatabaseParams params(bool auto_init_schema = true) const {
        config::DatabaseParams params;
        params.backend = config::DatabaseBackend::MySQL;
        params.connection_url = url();
        params.max_connections = 3;
        params.connect_timeout_secs = 5;
        params.auto_init_schema = auto_init_schema;
        return params;
    }

    // Runs `body(store)` with the credential store open through the start-up factory.
    void with_store(std::function<boost::asio::awaitable<void>(database::Database&)> body, bool auto_init_schema = true) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await server::stores::create_database(testing::pools().cpu, params(auto_init_schema)));
            co_await body(*store);
        });
    }

    // Runs statements on a connection of its own to this test's database.
    void sql(std::string_view statement) const {
        auto result = connect(url())->execute(statement);
        if (!result) throw std::runtime_error(fmt::format("{}: {}", statement, result.error().message));
    }

    // The first column of the first row as text ("NULL" for NULL).
    std::string text(std::string_view query) const {
        auto db = connect(url());
        auto statement = db->prepare(query);
        if (!statement) throw std::runtime_error(statement.error().message);
        auto row = statement->step();
        if (!row || !*row) throw std::runtime_error(fmt::format("no row: {}", query));
        if (statement->column_is_null(0)) return "NULL";
        if (auto number = statement->column_int64(0)) return std::to_string(*number);
        return take(statement->column_text(0));
    }

    static std::unique_ptr<drivers::MySqlConnection> connect(const std::string& url) {
        auto options = drivers::parse_mysql_url(url);
        if (!options) throw std::runtime_error(options.error());
        return take(drivers::MySqlConnection::open(*options));
    }

private:
    std::unique_ptr<drivers::MySqlConnection> server_connection() const { return connect(server_url_); }

    std::string server_url_;
    std::string database_;
    bool created_ = false;
};

}  // namespace sentrel::testing
