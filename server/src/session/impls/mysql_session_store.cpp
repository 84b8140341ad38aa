#include "session/impls/mysql_session_store.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "drivers/mysql/collation.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/session_sql.hpp"
#include "sql/schema_lock.hpp"

namespace sentrel::session {
namespace {

// The indexes are part of the table statement in this dialect.
constexpr std::string_view create_table =
    "CREATE TABLE IF NOT EXISTS session (\n"
    "    session_id VARCHAR(64) PRIMARY KEY,\n"
    "    realm_id VARCHAR(255) NOT NULL,\n"
    "    username VARCHAR(255) NOT NULL,\n"
    "    auth_scheme VARCHAR(50) NOT NULL,\n"
    "    cookie_string TEXT NOT NULL,\n"
    "    stale_at BIGINT NOT NULL,\n"
    "    max_stale_age_seconds BIGINT NOT NULL,\n"
    "    max_age_seconds BIGINT NOT NULL,\n"
    "    created_at BIGINT NOT NULL,\n"
    "    INDEX idx_session_stale_at (stale_at),\n"
    "    INDEX idx_session_realm_user (realm_id, username, auth_scheme)\n"
    ")";

// The SQLite text with its last condition on a line of its own.
std::string select_sessions_for_clients(std::size_t clients) {
    std::string sql = session_sql::select_sessions_for_clients(clients);
    if (const auto last = sql.rfind(" AND ("); last != std::string::npos) sql[last] = '\n';
    return sql;
}

// MySQL 8 reads in three statements.
constexpr SessionDialect mysql_dialect{
    .insert_session = session_sql::insert_session,
    .read = SessionReadSteps{session_sql::select_session, session_sql::delete_session, session_sql::update_stale_at},
    .delete_expired_sessions = session_sql::delete_expired_sessions,
    .delete_sessions_for_realm = session_sql::delete_sessions_for_realm,
    .select_sessions_for_clients = select_sessions_for_clients,
    .delete_sessions = session_sql::delete_sessions,
    .session_ids_as_array = false,
};

// MariaDB reads in one compound statement. Sums are taken in DECIMAL, which cannot overflow, and
// the deadline is then held within BIGINT: the saturating sums of the three statements, for any
// row a table may hold. An update to the value a row already holds writes nothing.
constexpr std::string_view compound_read_and_slide =
    "BEGIN NOT ATOMIC\n"
    "DECLARE read_at BIGINT DEFAULT ?;\n"
    "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
    "max_age_seconds\n"
    "FROM session\n"
    "WHERE session_id = ?;\n"
    "DELETE FROM session\n"
    "WHERE session_id = ? AND (read_at > stale_at OR read_at > CAST(created_at AS DECIMAL(20)) + max_age_seconds);\n"
    "UPDATE session\n"
    "SET stale_at = CAST(GREATEST(LEAST(CAST(created_at AS DECIMAL(20)) + max_age_seconds,\n"
    "    CAST(read_at AS DECIMAL(20)) + max_stale_age_seconds, 9223372036854775807), -9223372036854775808) AS SIGNED)\n"
    "WHERE session_id = ?;\n"
    "END";
constexpr ReadParameter compound_read_parameters[] = {ReadParameter::now, ReadParameter::session_id,
                                                      ReadParameter::session_id, ReadParameter::session_id};

constexpr SessionDialect mariadb_dialect = [] {
    SessionDialect dialect = mysql_dialect;
    dialect.read = SessionReadAtOnce{compound_read_and_slide, compound_read_parameters};
    return dialect;
}();

class MySqlRows final : public SessionRows {
public:
    std::size_t size() const override { return rows_.size(); }
    std::expected<std::string, drivers::SqlError> text(std::size_t row, int column) const override {
        return rows_.at(row).at(column).text;
    }
    std::expected<std::int64_t, drivers::SqlError> int64(std::size_t row, int column) const override {
        return rows_.at(row).at(column).integer;
    }

    struct Cell {
        std::expected<std::string, drivers::SqlError> text;
        std::expected<std::int64_t, drivers::SqlError> integer;
    };
    std::vector<std::vector<Cell>> rows_;
};

void bind(drivers::MySqlStatement& statement, const SessionSqlValue& value) {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
        statement.bind_text(*text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        statement.bind_int64(*integer);
    } else {
        for (const auto& item : std::get<std::span<const std::string>>(value)) statement.bind_text(item);
    }
}

class MySqlStatements final : public SessionStatements {
public:
    MySqlStatements(drivers::MySqlConnection& db, MySqlSessionReads reads) : db_(db), reads_(reads) {}

    // Reads every row while the statement is open.
    std::expected<std::unique_ptr<SessionRows>, drivers::SqlError> run(std::string_view sql,
                                                               std::span<const SessionSqlValue> params) override {
        ASSIGN_OR_RETURN(auto statement, db_.prepare(sql));
        for (const auto& value : params) bind(statement, value);
        auto rows = std::make_unique<MySqlRows>();
        for (;;) {
            ASSIGN_OR_RETURN(const bool has_row, statement.step());
            if (!has_row) return rows;
            auto& row = rows->rows_.emplace_back();
            for (int column = 0; column < statement.column_count(); ++column) {
                row.push_back({statement.column_text(column), statement.column_int64(column)});
            }
        }
    }

    const SessionDialect& dialect() const override {
        const bool compound = reads_ == MySqlSessionReads::as_the_server_allows && db_.is_mariadb();
        return compound ? mariadb_dialect : mysql_dialect;
    }

private:
    drivers::MySqlConnection& db_;
    MySqlSessionReads reads_;
};

}  // namespace

MySqlSessionStore::MySqlSessionStore(drivers::MySqlPool pool, UnixClock clock, MySqlSessionReads reads)
    : SqlSessionStore(std::move(clock)), pool_(std::move(pool)), reads_(reads) {}

boost::asio::awaitable<std::expected<void, drivers::SqlError>> MySqlSessionStore::with_connection(
    const std::function<void(SessionStatements&)>& work) const {
    co_return co_await lend_connection<MySqlStatements>(pool_, work, reads_);
}

// Realm ids and user names compare byte for byte; a table made with another collation is converted.
std::expected<void, drivers::SqlError> create_session_table(drivers::MySqlConnection& db) {
    constexpr std::array<drivers::IdentifierColumn, 2> identifier_columns{{{"session", "realm_id"}, {"session", "username"}}};
    ASSIGN_OR_RETURN(const auto collation, drivers::binary_nopad_collation(db));
    RETURN_IF_ERROR(drivers::convert_identifier_tables(db, collation, identifier_columns, {}));
    return db.execute(drivers::with_table_collation(create_table, collation));
}

SessionTask<void> create_mysql_session_schema(const drivers::MySqlPool& pool) {
    const auto failed = [](drivers::SqlError error) {
        return AuthError::Generic(fmt::format("Failed to create session table: {}", error.message));
    };
    CO_ASSIGN_OR_RETURN(auto lease, co_await pool.acquire(), failed);
    const auto create_locked = [](drivers::MySqlConnection& db) {
        return with_schema_lock(db, [&] { return create_session_table(db); }, std::identity{});
    };
    CO_RETURN_IF_ERROR(co_await std::move(lease).run(create_locked), failed);
    co_return std::expected<void, AuthError>{};
}

}  // namespace sentrel::session
