#pragma once
// A credential store on a fresh SQLite file for tests, opened through the start-up factory, and
// a direct connection to the same file to look at or prepare its rows.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "drivers/sqlite/connection.hpp"
#include "server/stores/database_factory.hpp"
#include "support/process_pools_environment.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::testing {

inline constexpr const char* initial_password_variable = "SENTREL_INITIAL_ADMIN_PASSWORD";
inline constexpr const char* initial_password = "first-start secret";

class SqliteStoreFile {
public:
    SqliteStoreFile() { ::setenv(initial_password_variable, initial_password, 1); }
    ~SqliteStoreFile() { ::unsetenv(initial_password_variable); }

    std::string path() const { return (dir_.path() / "credentials.db").string(); }

    config::DatabaseParams params(bool auto_init_schema = true) const {
        config::DatabaseParams params;
        params.connection_url = "sqlite://" + path();
        params.max_connections = 2;
        params.auto_init_schema = auto_init_schema;
        return params;
    }

    // Opens the store on the calling coroutine's executor; the store must be dropped before
    // that coroutine ends.
    boost::asio::awaitable<std::expected<std::shared_ptr<database::Database>, database::AuthDbError>> open(
        bool auto_init_schema = true) const {
        co_return co_await server::stores::create_database(testing::pools().cpu, params(auto_init_schema));
    }

    // A connection of its own, e.g. to write rows an older version left or to read columns.
    std::unique_ptr<drivers::SqliteConnection> connect() const {
        drivers::SqliteConnectOptions options;
        options.filename = path();
        options.create_if_missing = true;
        auto connection = drivers::SqliteConnection::open(options);
        if (!connection) throw std::runtime_error(connection.error().message);
        return std::move(*connection);
    }

    std::int64_t count(const std::string& sql) const {
        auto db = connect();
        auto statement = db->prepare(sql);
        if (!statement || !statement->step()) throw std::runtime_error("count failed: " + sql);
        return *statement->column_int64(0);
    }

    // The column as text ("NULL" for NULL) of the first row of `sql`.
    std::string text(const std::string& sql, int column = 0) const {
        auto db = connect();
        auto statement = db->prepare(sql);
        if (!statement) throw std::runtime_error(statement.error().message);
        auto row = statement->step();
        if (!row || !*row) throw std::runtime_error("no row: " + sql);
        if (statement->column_is_null(column)) return "NULL";
        if (auto text = statement->column_text(column)) return *text;
        if (auto number = statement->column_int64(column)) return std::to_string(*number);
        auto blob = statement->column_blob(column);
        return std::string(blob->begin(), blob->end());
    }

private:
    TempDir dir_;
};

}  // namespace sentrel::testing
