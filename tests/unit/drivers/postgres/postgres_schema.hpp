#pragma once
// A schema of its own on the test PostgreSQL server (SENTREL_TEST_POSTGRES_URL) for each test,
// dropped afterwards, with the stores' URL pointing their search path at it.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/database_params.hpp"
#include "drivers/postgres/connection.hpp"
#include "support/services.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::testing {

class PostgresSchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        SENTREL_REQUIRE_SERVICE("SENTREL_TEST_POSTGRES_URL", server_url_);
        static std::atomic<int> sequence = 0;
        schema_ = fmt::format("t_{}_{}", ::getpid(), sequence++);
        url_ = fmt::format("{}{}options=-csearch_path%3D{}", server_url_,
                           server_url_.find('?') == std::string::npos ? '?' : '&', schema_);
        admin_ = connect(server_url_);
        sql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_), *admin_);
        sql(fmt::format("CREATE SCHEMA {}", schema_), *admin_);
        db_ = connect(url_);
        ::setenv(initial_password_variable, initial_password, 1);
    }

    void TearDown() override {
        db_.reset();
        if (admin_) sql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_), *admin_);
        ::unsetenv(initial_password_variable);
    }

    config::DatabaseParams params(bool auto_init_schema = true) const {
        config::DatabaseParams params;
        params.backend = config::DatabaseBackend::PostgreSQL;
        params.connection_url = url_;
        params.max_connections = 3;
        params.connect_timeout_secs = 5;
        params.auto_init_schema = auto_init_schema;
        return params;
    }

    // Runs statements on the test's schema, outside the stores.
    void sql(const std::string& text) { sql(text, *db_); }

    // The first column of the first row as text, "NULL" for NULL; `query` should cast to text.
    std::string text(const std::string& query) {
        auto result = db_->execute(query);
        if (!result) throw std::runtime_error(result.error().message);
        if (result->rows() == 0) throw std::runtime_error("no row: " + query);
        if (result->is_null(0, 0)) return "NULL";
        return *result->text(0, 0);
    }

    std::int64_t count(const std::string& query) {
        auto result = db_->execute(query);
        if (!result) throw std::runtime_error(result.error().message);
        return *result->int64(0, 0);
    }

private:
    static std::unique_ptr<drivers::PostgresConnection> connect(const std::string& url) {
        auto connection = drivers::PostgresConnection::open(url, std::chrono::seconds(5));
        if (!connection) throw std::runtime_error(connection.error().message);
        return std::move(*connection);
    }

    static void sql(const std::string& text, drivers::PostgresConnection& db) {
        if (auto done = db.execute(text); !done) throw std::runtime_error(done.error().message);
    }

    std::string schema_;
    std::string server_url_;
    std::string url_;
    std::unique_ptr<drivers::PostgresConnection> admin_;
    std::unique_ptr<drivers::PostgresConnection> db_;
};

}  // namespace sentrel::testing
