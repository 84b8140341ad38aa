// Two instances started at the same moment on one fresh store (credentials and sessions alike):
// both create the schema, find the first-start seed written by one of them, and serve.

#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/mysql/connection.hpp"
#include "drivers/postgres/connection.hpp"
#include "support/http_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/sentrel_process.hpp"
#include "support/services.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

constexpr const char* admin_password = "initial admin secret";
constexpr int rounds = 10;

enum class Backend { Sqlite, Postgres, MySql };

std::string unique_name() { return fmt::format("together_{:08x}{:08x}", std::random_device{}(), std::random_device{}()); }

// A fresh, empty store for one round; its [database_params] lines.
class FreshStore {
public:
    virtual ~FreshStore() = default;
    virtual std::string database_params() const = 0;
};

class FreshSqlite final : public FreshStore {
public:
    std::string database_params() const override {
        return fmt::format("backend = \"sqlite\"\nconnection_url = \"sqlite://{}\"\n", (dir_.path() / "shared.db").string());
    }

private:
    TempDir dir_;
};

class FreshPostgres final : public FreshStore {
public:
    explicit FreshPostgres(const std::string& server_url)
        : schema_(unique_name()), admin_(take(drivers::PostgresConnection::open(server_url, std::chrono::seconds(5)))) {
        take(admin_->execute("CREATE SCHEMA " + schema_));
        url_ = fmt::format("{}{}options=-csearch_path%3D{}", server_url,
                           server_url.find('?') == std::string::npos ? '?' : '&', schema_);
    }
    ~FreshPostgres() override { (void)admin_->execute("DROP SCHEMA " + schema_ + " CASCADE"); }
    std::string database_params() const override {
        return fmt::format("backend = \"postgresql\"\nconnection_url = \"{}\"\n", url_);
    }

private:
    std::string schema_;
    std::unique_ptr<drivers::PostgresConnection> admin_;
    std::string url_;
};

class FreshMySql final : public FreshStore {
public:
    explicit FreshMySql(const std::string& server_url)
        : database_(unique_name()),
          url_(server_url.substr(0, server_url.rfind('/') + 1) + database_),
          server_(connect(server_url)) {
        take(server_->execute("CREATE DATABASE " + database_));
    }
    ~FreshMySql() override { (void)server_->execute("DROP DATABASE " + database_); }
    std::string database_params() const override {
        return fmt::format("backend = \"mysql\"\nconnection_url = \"{}\"\n", url_);
    }

private:
    static std::unique_ptr<drivers::MySqlConnection> connect(const std::string& url) {
        auto options = drivers::parse_mysql_url(url);
        if (!options) throw std::runtime_error(options.error());
        return take(drivers::MySqlConnection::open(*options));
    }

    std::string database_;
    std::string url_;
    std::unique_ptr<drivers::MySqlConnection> server_;
};

SentrelConfig instance_config(const FreshStore& store) {
    return {.tables = "[database_params]\n" + store.database_params(),
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
}

std::unique_ptr<FreshStore> fresh_store(Backend backend, const std::string& server_url) {
    switch (backend) {
        case Backend::Sqlite: return std::make_unique<FreshSqlite>();
        case Backend::Postgres: return std::make_unique<FreshPostgres>(server_url);
        case Backend::MySql: return std::make_unique<FreshMySql>(server_url);
    }
    return nullptr;
}

class InstancesStartTogether : public ::testing::TestWithParam<Backend> {};

TEST_P(InstancesStartTogether, BothStartAndServe) {
    std::string server_url;
    if (GetParam() == Backend::Postgres) SENTREL_REQUIRE_SERVICE("SENTREL_TEST_POSTGRES_URL", server_url);
    if (GetParam() == Backend::MySql) SENTREL_REQUIRE_SERVICE("SENTREL_TEST_MYSQL_URL", server_url);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const auto store = fresh_store(GetParam(), server_url);
        TempDir first_dir, second_dir;
        SentrelProcess first(first_dir, instance_config(*store)), second(second_dir, instance_config(*store));
        bool first_started = false, second_started = false;
        std::thread other([&] { second_started = second.start(); });
        first_started = first.start();
        other.join();
        ASSERT_TRUE(first_started) << first.stderr_text() << first.stdout_text();
        ASSERT_TRUE(second_started) << second.stderr_text() << second.stdout_text();
        for (const SentrelProcess* instance : {&first, &second}) {
            const auto login = curl(instance->url("/login?realm=_"),
                                    {"-X", "POST", "-u", std::string("admin:") + admin_password, "-H",
                                     "Content-Type: application/json", "--data-binary", "{}"});
            EXPECT_EQ(login.status, 200) << login.body;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, InstancesStartTogether,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::MySql),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Backend::Sqlite: return std::string("Sqlite");
                                 case Backend::Postgres: return std::string("Postgres");
                                 case Backend::MySql: return std::string("MySql");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace sentrel::e2e
