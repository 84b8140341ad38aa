#include "support/store_places.hpp"

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "drivers/mysql/connection.hpp"
#include "drivers/postgres/connection.hpp"
#include "drivers/redis/connection.hpp"
#include "drivers/sqlite/connection.hpp"
#include "support/services.hpp"

namespace sentrel::testing {
namespace {

template <class T, class E>
T value_or_throw(std::expected<T, E> result) {
    if (!result) {
        if constexpr (std::is_same_v<E, std::string>) throw std::runtime_error(result.error());
        else throw std::runtime_error(result.error().message);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string unique_name() {
    std::random_device random;
    return fmt::format("place_{:08x}{:08x}", random(), random());
}

// The first column of the first row of `sql`, an integer.
template <class Connection>
std::int64_t scalar(Connection& db, const std::string& sql) {
    auto statement = value_or_throw(db.prepare(sql));
    if (!value_or_throw(statement.step())) throw std::runtime_error("no row: " + sql);
    return value_or_throw(statement.column_int64(0));
}

// The statements of the schema versions; store names are the server's own, so they go into the
// statement as they are.
std::string select_schema_version(std::string_view table, std::string_view store) {
    return fmt::format("SELECT version FROM {} WHERE store = '{}'", table, store);
}
std::string update_schema_version(std::string_view table, std::string_view store, std::int64_t version) {
    return fmt::format("UPDATE {} SET version = {} WHERE store = '{}'", table, version, store);
}

std::string count_session(const std::string& session_id) {
    // Session ids are lowercase hex, so the text goes into the statement as it is.
    return "SELECT count(*) FROM session WHERE session_id = '" + session_id + "'";
}

class SqlitePlace final : public StorePlace {
public:
    explicit SqlitePlace(const TempDir& dir) : path_(dir.path() / (unique_name() + ".db")) {}
    std::string backend() const override { return "sqlite"; }
    std::string url() const override { return "sqlite://" + path_.string() + "?mode=rwc"; }
    std::int64_t sessions_with_id(const std::string& session_id) override {
        return scalar(*open(), count_session(session_id));
    }
    std::int64_t objects() override {
        if (!std::filesystem::exists(path_)) return 0;
        return scalar(*open(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    }
    std::int64_t schema_version(std::string_view store) override {
        return scalar(*open(), select_schema_version("sentrel_schema", store));
    }
    void set_schema_version(std::string_view store, std::int64_t version) override {
        value_or_throw(open(false)->execute(update_schema_version("sentrel_schema", store, version)));
    }
    void sql(const std::string& statement) override { value_or_throw(open(false)->execute(statement)); }

private:
    std::unique_ptr<drivers::SqliteConnection> open(bool read_only = true) const {
        drivers::SqliteConnectOptions options;
        options.filename = path_.string();
        options.read_only = read_only;
        return value_or_throw(drivers::SqliteConnection::open(options));
    }

    std::filesystem::path path_;
};

class PostgresPlace final : public StorePlace {
public:
    explicit PostgresPlace(const std::string& server_url) : schema_(unique_name()) {
        admin_ = value_or_throw(drivers::PostgresConnection::open(server_url, std::chrono::seconds(5)));
        value_or_throw(admin_->execute("CREATE SCHEMA " + schema_));
        url_ = fmt::format("{}{}options=-csearch_path%3D{}", server_url,
                           server_url.find('?') == std::string::npos ? '?' : '&', schema_);
    }
    ~PostgresPlace() override { (void)admin_->execute("DROP SCHEMA " + schema_ + " CASCADE"); }
    std::string backend() const override { return "postgresql"; }
    std::string url() const override { return url_; }
    std::int64_t sessions_with_id(const std::string& session_id) override {
        return scalar(*admin_, fmt::format("SELECT count(*) FROM {}.session WHERE session_id = '{}'", schema_, session_id));
    }
    std::int64_t objects() override {
        return scalar(*admin_, "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + schema_ + "'");
    }
    std::int64_t schema_version(std::string_view store) override {
        return scalar(*admin_, select_schema_version(schema_ + ".sentrel_schema", store));
    }
    void set_schema_version(std::string_view store, std::int64_t version) override {
        value_or_throw(admin_->execute(update_schema_version(schema_ + ".sentrel_schema", store, version)));
    }
    // On a connection of its own, whose search path is the schema.
    void sql(const std::string& statement) override {
        value_or_throw(value_or_throw(drivers::PostgresConnection::open(url_, std::chrono::seconds(5)))->execute(statement));
    }

private:
    std::string schema_;
    std::string url_;
    std::unique_ptr<drivers::PostgresConnection> admin_;
};

class MySqlPlace final : public StorePlace {
public:
    explicit MySqlPlace(const std::string& server_url)
        : database_(unique_name()), url_(server_url.substr(0, server_url.rfind('/') + 1) + database_) {
        server_ = value_or_throw(drivers::MySqlConnection::open(value_or_throw(drivers::parse_mysql_url(server_url))));
        value_or_throw(server_->execute("CREATE DATABASE " + database_));
    }
    ~MySqlPlace() override { (void)server_->execute("DROP DATABASE " + database_); }
    std::string backend() const override { return "mysql"; }
    std::string url() const override { return url_; }
    std::int64_t sessions_with_id(const std::string& session_id) override {
        return scalar(*server_, fmt::format("SELECT count(*) FROM {}.session WHERE session_id = '{}'", database_, session_id));
    }
    std::int64_t objects() override {
        return scalar(*server_, "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + database_ + "'");
    }
    std::int64_t schema_version(std::string_view store) override {
        return scalar(*server_, select_schema_version(database_ + ".sentrel_schema", store));
    }
    void set_schema_version(std::string_view store, std::int64_t version) override {
        value_or_throw(server_->execute(update_schema_version(database_ + ".sentrel_schema", store, version)));
    }
    // On a connection of its own, whose default database is the place.
    void sql(const std::string& statement) override {
        value_or_throw(value_or_throw(drivers::MySqlConnection::open(value_or_throw(drivers::parse_mysql_url(url_))))
                           ->execute(statement));
    }

private:
    std::string database_;
    std::string url_;
    std::unique_ptr<drivers::MySqlConnection> server_;
};

class RedisPlace final : public StorePlace {
public:
    RedisPlace(const std::string& server_url, int database)
        : url_(fmt::format("{}/{}", server_url, database)),
          redis_(value_or_throw(drivers::RedisConnection::open(value_or_throw(drivers::parse_redis_url(url_))))) {}
    std::string backend() const override { return "redis"; }
    std::string url() const override { return url_; }
    std::int64_t sessions_with_id(const std::string& session_id) override {
        return *value_or_throw(redis_.command({"EXISTS", "session:" + session_id})).value().integer();
    }
    std::int64_t objects() override { return *value_or_throw(redis_.command({"DBSIZE"})).value().integer(); }
    std::int64_t schema_version(std::string_view store) override {
        const auto reply = value_or_throw(redis_.command({"GET", key_of(store)}));
        const auto text = reply.value().text();
        if (!text) throw std::runtime_error("no schema version in Redis");
        return std::stoll(std::string(*text));
    }
    void set_schema_version(std::string_view store, std::int64_t version) override {
        value_or_throw(redis_.command({"SET", key_of(store), std::to_string(version)}));
    }
    void sql(const std::string&) override { throw std::logic_error("Redis takes no SQL"); }

private:
    static std::string key_of(std::string_view store) { return fmt::format("sentrel_schema:{}", store); }

    std::string url_;
    drivers::RedisConnection redis_;
};

}  // namespace

std::string store_kind_name(StoreKind kind) {
    switch (kind) {
        case StoreKind::Sqlite: return "Sqlite";
        case StoreKind::Postgres: return "Postgres";
        case StoreKind::MySql: return "MySql";
        case StoreKind::Redis: return "Redis";
    }
    return "";
}

const char* store_service_variable(StoreKind kind) {
    switch (kind) {
        case StoreKind::Sqlite: return nullptr;
        case StoreKind::Postgres: return "SENTREL_TEST_POSTGRES_URL";
        case StoreKind::MySql: return "SENTREL_TEST_MYSQL_URL";
        case StoreKind::Redis: return "SENTREL_TEST_REDIS_URL";
    }
    return nullptr;
}

std::string StorePlace::table(std::string_view name) const {
    return fmt::format("[{}]\nbackend = \"{}\"\nconnection_url = \"{}\"\nmax_connections = 3\n\n", name, backend(),
                       url());
}

std::unique_ptr<StorePlace> make_store_place(StoreKind kind, const TempDir& dir, const std::string& service_url,
                                             int redis_database) {
    switch (kind) {
        case StoreKind::Sqlite: return std::make_unique<SqlitePlace>(dir);
        case StoreKind::Postgres: return std::make_unique<PostgresPlace>(service_url);
        case StoreKind::MySql: return std::make_unique<MySqlPlace>(service_url);
        case StoreKind::Redis: return std::make_unique<RedisPlace>(service_url, redis_database);
    }
    return nullptr;
}

void make_test_store_places(StoreKind credentials, StoreKind sessions, const TempDir& dir, int redis_database,
                            std::unique_ptr<StorePlace>& credentials_place, std::unique_ptr<StorePlace>& sessions_place) {
    std::string credentials_url;
    std::string sessions_url;
    if (const char* variable = store_service_variable(credentials)) SENTREL_REQUIRE_SERVICE(variable, credentials_url);
    if (const char* variable = store_service_variable(sessions)) SENTREL_REQUIRE_SERVICE(variable, sessions_url);
    credentials_place = make_store_place(credentials, dir, credentials_url, redis_database);
    if (sessions != credentials) sessions_place = make_store_place(sessions, dir, sessions_url, redis_database);
}

}  // namespace sentrel::testing
