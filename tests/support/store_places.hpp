#pragma once
// A fresh place in one store for one test, and a look at what the server left there: a SQLite
// file in the test's directory, a schema of its own on the test PostgreSQL server, a database of
// its own on the test MariaDB server (both dropped afterwards), or a database number of the test
// Redis server that the caller keeps for itself (the keys found there are left).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/redis_databases.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::testing {

enum class StoreKind { Sqlite, Postgres, MySql, Redis };

std::string store_kind_name(StoreKind kind);
// The environment variable with the test server's URL; nullptr for SQLite, which needs none.
const char* store_service_variable(StoreKind kind);

class StorePlace {
public:
    virtual ~StorePlace() = default;

    // The configuration table `[name]` that points a store there.
    std::string table(std::string_view name) const;
    virtual std::string backend() const = 0;
    virtual std::string url() const = 0;

    // Sessions stored under the id (0 or 1).
    virtual std::int64_t sessions_with_id(const std::string& session_id) = 0;
    // The tables (for Redis: the keys) there; 0 while nothing was written.
    virtual std::int64_t objects() = 0;
    // The schema version of `store` ("credential" or "session") there; set_schema_version
    // replaces it.
    virtual std::int64_t schema_version(std::string_view store) = 0;
    virtual void set_schema_version(std::string_view store, std::int64_t version) = 0;
    // Writes there behind the server's back, as an older version of it could have left rows; SQL
    // stores only.
    virtual void sql(const std::string& statement) = 0;
};

// `service_url` is the value of the kind's service variable (unused for SQLite); `redis_database`
// the Redis database number, one of redis_databases.hpp.
std::unique_ptr<StorePlace> make_store_place(StoreKind kind, const TempDir& dir, const std::string& service_url,
                                             int redis_database = redis_databases::serialised);

// The places of a test's credential and session stores; `sessions_place` stays null when both are
// one kind, one store. A place on a test service needs its variable: without it the test skips
// (or fails, where services are required) and the places stay null. For SetUp().
void make_test_store_places(StoreKind credentials, StoreKind sessions, const TempDir& dir, int redis_database,
                            std::unique_ptr<StorePlace>& credentials_place, std::unique_ptr<StorePlace>& sessions_place);

}  // namespace sentrel::testing
