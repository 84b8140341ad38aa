#include "session/impls/postgres_session_store.hpp"

#include <fmt/format.h>

namespace sentrel::session {
namespace {

constexpr std::string_view create_table =
    "CREATE TABLE IF NOT EXISTS session (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    realm_id TEXT NOT NULL,\n"
    "    username TEXT NOT NULL,\n"
    "    auth_scheme TEXT NOT NULL,\n"
    "    cookie_string TEXT NOT NULL,\n"
    "    stale_at BIGINT NOT NULL,\n"
    "    max_stale_age_seconds BIGINT NOT NULL,\n"
    "    max_age_seconds BIGINT NOT NULL,\n"
    "    created_at BIGINT NOT NULL\n"
    ")";
constexpr std::string_view create_indexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_session_stale_at ON session(stale_at)",
    "CREATE INDEX IF NOT EXISTS idx_session_realm_user ON session(realm_id, username, auth_scheme)",
};

// Client k (from 0) compares its user name with ${2k+4} and its scheme text with ${2k+5}.
std::string select_sessions_for_clients(std::size_t clients) {
    std::string conditions;
    for (std::size_t k = 0; k < clients; ++k) {
        if (k > 0) conditions += " OR ";
        conditions += fmt::format("(username = ${} AND auth_scheme = ${})", 2 * k + 4, 2 * k + 5);
    }
    return fmt::format(
        "SELECT session_id, realm_id, username, auth_scheme, cookie_string, max_stale_age_seconds, "
        "max_age_seconds, created_at\n"
        "FROM session\n"
        "WHERE realm_id = $1 AND stale_at > $2 AND max_age_seconds > $3::NUMERIC - created_at\n"
        "AND ({})",
        conditions);
}

// Sums are taken in NUMERIC, which cannot overflow, and the deadline is then held within BIGINT:
// the saturating sums of the other stores, for any row a table may hold.
constexpr std::string_view read_and_slide =
    "WITH found AS (\n"
    "    SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds,\n"
    "        max_age_seconds, $2 > stale_at OR $2 > created_at::NUMERIC + max_age_seconds AS ended,\n"
    "        GREATEST(LEAST(created_at::NUMERIC + max_age_seconds, $2::NUMERIC + max_stale_age_seconds,\n"
    "            9223372036854775807), -9223372036854775808)::BIGINT AS next_stale_at\n"
    "    FROM session\n"
    "    WHERE session_id = $1\n"
    "), removed AS (\n"
    "    DELETE FROM session USING found\n"
    "    WHERE session.session_id = $1 AND found.ended\n"
    "), slid AS (\n"
    "    UPDATE session SET stale_at = found.next_stale_at\n"
    "    FROM found\n"
    "    WHERE session.session_id = $1 AND NOT found.ended AND found.next_stale_at <> found.stale_at\n"
    ")\n"
    "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
    "max_age_seconds\n"
    "FROM found";
constexpr ReadParameter read_parameters[] = {ReadParameter::session_id, ReadParameter::now};

std::string delete_sessions(std::size_t) { return "DELETE FROM session\nWHERE session_id = ANY($1)"; }

constexpr SessionDialect postgres_dialect{
    .insert_session =
        "INSERT INTO session (session_id, realm_id, username, auth_scheme, cookie_string, stale_at, "
        "max_stale_age_seconds, max_age_seconds, created_at)\n"
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
    .read = SessionReadAtOnce{read_and_slide, read_parameters},
    .delete_expired_sessions =
        "DELETE FROM session\nWHERE stale_at <= $1 OR max_age_seconds <= $2::NUMERIC - created_at",
    .delete_sessions_for_realm = "DELETE FROM session\nWHERE realm_id = $1",
    .select_sessions_for_clients = select_sessions_for_clients,
    .delete_sessions = delete_sessions,
    .session_ids_as_array = true,
};

class PostgresRows final : public SessionRows {
public:
    explicit PostgresRows(drivers::PgResult result) : result_(std::move(result)) {}

    std::size_t size() const override { return static_cast<std::size_t>(result_.rows()); }
    std::expected<std::string, drivers::SqlError> text(std::size_t row, int column) const override {
        return result_.text(static_cast<int>(row), column);
    }
    std::expected<std::int64_t, drivers::SqlError> int64(std::size_t row, int column) const override {
        return result_.int64(static_cast<int>(row), column);
    }

private:
    drivers::PgResult result_;
};

drivers::PgParams pg_params(std::span<const SessionSqlValue> values) {
    drivers::PgParams params;
    for (const auto& value : values) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string_view>) {
                    params.text(v);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    params.int64(v);
                } else {
                    params.text_array(v);
                }
            },
            value);
    }
    return params;
}

class PostgresStatements final : public SessionStatements {
public:
    explicit PostgresStatements(drivers::PostgresConnection& db) : db_(db) {}

    std::expected<std::unique_ptr<SessionRows>, drivers::SqlError> run(std::string_view sql,
                                                               std::span<const SessionSqlValue> values) override {
        ASSIGN_OR_RETURN(auto result, db_.execute(sql, pg_params(values)));
        return std::make_unique<PostgresRows>(std::move(result));
    }
    const SessionDialect& dialect() const override { return postgres_dialect; }

private:
    drivers::PostgresConnection& db_;
};

}  // namespace

PostgresSessionStore::PostgresSessionStore(drivers::PostgresPool pool, UnixClock clock)
    : SqlSessionStore(std::move(clock), &std::get<SessionReadAtOnce>(postgres_dialect.read)), pool_(std::move(pool)) {}

boost::asio::awaitable<std::expected<void, drivers::SqlError>> PostgresSessionStore::with_connection(
    const std::function<void(SessionStatements&)>& work) const {
    co_return co_await lend_connection<PostgresStatements>(pool_, work);
}

boost::asio::awaitable<std::expected<std::unique_ptr<SessionRows>, drivers::SqlError>> PostgresSessionStore::run_alone(
    std::string_view sql, std::span<const SessionSqlValue> values) const {
    const drivers::PgParams params = pg_params(values);
    CO_ASSIGN_OR_RETURN(auto result, co_await pool_.run_alone(sql, params));
    co_return std::make_unique<PostgresRows>(std::move(result));
}

SessionTask<void> create_postgres_session_schema(const drivers::PostgresPool& pool) {
    co_return co_await create_session_schema<PostgresStatements>(pool, create_table, create_indexes);
}

}  // namespace sentrel::session
