#pragma once
// The three SQL credential stores as fixtures of one shape for the contract suite:
// `with_store(body)` runs `body(store)` on a store opened through the start-up factory (again on
// the same database when called again), `sql(statement)` writes past the store, `text(query)`
// reads the first column of the first row ("NULL" for NULL), and the traits say where a store's
// own rules differ from the interface's common ones.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "unit/drivers/mysql/mysql_fixture.hpp"
#include "unit/drivers/postgres/postgres_schema.hpp"
#include "server/stores/database_factory.hpp"
#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::testing {

// SQLite and MySQL: a TOTP secret or flag never set reads as the empty text or false, and digital
// credentials are found by their stored text.
struct TextRules {
    static constexpr bool totp_never_set_reads_as_absent = false;
    // The TOTP flag is a number column, which can hold values other than 0 and 1.
    static constexpr bool totp_flag_is_a_number = true;
    static constexpr bool digital_credentials_match_as_documents = false;
    // The start of the failure of an administrator whose stored digital credentials are no map.
    static constexpr std::string_view digital_credentials_failure =
        "unexpected DB error: Failed to deserialize digital_credentials: ";
    // A one-byte BLOB literal that is no UTF-8.
    static constexpr std::string_view byte_ff = "X'FF'";
};

using CredentialBody = std::function<boost::asio::awaitable<void>(database::Database&)>;

class SqliteCredentialBackend : public ::testing::Test, public TextRules {
public:
    static constexpr const char* name = "SQLite";
    static constexpr std::string_view digital_credentials_failure =
        "unexpected DB error: Failed to deserialize the digital credentials: ";

protected:
    void with_store(const CredentialBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await file_.open());
            co_await body(*store);
        });
    }

    void sql(const std::string& statement) const {
        if (auto done = file_.connect()->execute(statement); !done) throw std::runtime_error(done.error().message);
    }
    std::string text(const std::string& query) const { return file_.text(query); }

private:
    SqliteStoreFile file_;
};

// PostgreSQL keeps digital credentials as JSONB documents and reads a NULL TOTP secret or flag
// as absent.
class PostgresCredentialBackend : public PostgresSchemaTest {
public:
    static constexpr const char* name = "PostgreSQL";
    static constexpr bool totp_never_set_reads_as_absent = true;
    static constexpr bool totp_flag_is_a_number = false;
    static constexpr bool digital_credentials_match_as_documents = true;
    static constexpr std::string_view digital_credentials_failure = TextRules::digital_credentials_failure;
    static constexpr std::string_view byte_ff = "'\\xFF'::bytea";

protected:
    void with_store(const CredentialBody& body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await server::stores::create_database(testing::pools().cpu, params()));
            co_await body(*store);
        });
    }

    // Any column, read as text.
    std::string text(const std::string& query) { return PostgresSchemaTest::text("SELECT (" + query + ")::text"); }
};

// MySQL reads a NULL TOTP secret or flag as absent.
class MySqlCredentialBackend : public MySqlTest, public TextRules {
public:
    static constexpr const char* name = "MySQL";
    static constexpr bool totp_never_set_reads_as_absent = true;

protected:
    void with_store(const CredentialBody& body) { MySqlTest::with_store(body); }
};

}  // namespace sentrel::testing
