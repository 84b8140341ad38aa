// The SQL session store, compiled once for MySQL and MariaDB.

#include "session/impls/mysql_session_store.hpp"

#include <array>

#include <fmt/format.h>

#include "drivers/mysql/collation.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/sql_session_operations.hpp"
#include "sql/placeholder_list.hpp"

namespace sentrel::session {
namespace {

// The table and column pairs that finish_schema hands over for conversion. A new table keyed by
// realm and user name needs its two pairs here, and the array size raised with them. The older
// login_throttle is listed too, since the schema steps still create it.
constexpr std::array<drivers::IdentifierColumn, 10> identifier_columns{{{"session", "realm_id"},
                                                                       {"session", "username"},
                                                                       {"login_throttle", "realm_id"},
                                                                       {"login_throttle", "username"},
                                                                       {"login_throttle_clients", "realm_id"},
                                                                       {"login_throttle_clients", "username"},
                                                                       {"login_throttle_accounts", "realm_id"},
                                                                       {"login_throttle_accounts", "username"},
                                                                       {"login_known_clients", "realm_id"},
                                                                       {"login_known_clients", "username"}}};

}  // namespace

// The id list appears three times, so 2 ids make 7 parameters: the time, then the ids three times
// over. The SELECT comes first, so an expired row is still returned, with its old deadline, before
// the DELETE removes it; the UPDATE then slides only the rows left. Both comparisons are strict,
// so a session read exactly at `stale_at` lives on. With created_at 1000, max_age 3600 and
// max_stale_age 600, a read at 2000 moves the deadline to 2600, and one at 4200 to 4600, where the
// maximum age caps it.
std::string MySqlSessionDialect::read_and_slide_all(std::size_t ids) {
    const std::string listed = sql::question_marks(ids);
    return fmt::format(
        "BEGIN NOT ATOMIC\n"
        "DECLARE read_at BIGINT DEFAULT ?;\n"
        "SELECT realm_id, username, auth_scheme, cookie_string, created_at, stale_at, max_stale_age_seconds, "
        "max_age_seconds, session_id\n"
        "FROM session\n"
        "WHERE session_id IN ({0});\n"
        "DELETE FROM session\n"
        "WHERE session_id IN ({0}) AND (read_at > stale_at OR read_at > CAST(created_at AS DECIMAL(20)) + "
        "max_age_seconds);\n"
        "UPDATE session\n"
        "SET stale_at = CAST(GREATEST(LEAST(CAST(created_at AS DECIMAL(20)) + max_age_seconds,\n"
        "    CAST(read_at AS DECIMAL(20)) + max_stale_age_seconds, 9223372036854775807), -9223372036854775808) AS "
        "SIGNED)\n"
        "WHERE session_id IN ({0});\n"
        "END",
        listed);
}

// The collation is asked of the connected server first; if that fails, the error is returned
// before any table is converted.
std::expected<void, drivers::SqlError> MySqlSessionDialect::finish_schema(Connection& db) {
    ASSIGN_OR_RETURN(const auto collation, drivers::binary_nopad_collation(db));
    return drivers::convert_identifier_tables(db, collation, identifier_columns, {});
}

// Pairs with the extern template in the header: sources including it do not instantiate the store
// themselves and link against this one.
template class SqlSessionStore<MySqlSessionDialect>;

SessionTask<void> open_mysql_session_schema(const drivers::MySqlPool& pool, drivers::OlderSchema older) {
    return open_session_schema<MySqlSessionDialect>(pool, older);
}

}  // namespace sentrel::session
