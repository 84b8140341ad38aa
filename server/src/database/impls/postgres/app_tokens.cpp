// App tokens, by the SHA-256 digest of the token text; expired rows stay and no longer match.

#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/postgres_database.hpp"
#include "database/impls/sqlite/unix_time.hpp"
#include "database/stored_json.hpp"

namespace sentrel {
namespace {

using namespace postgres_store;
using sqlite_store::unix_now;

constexpr std::string_view insert_app_token =
    "INSERT INTO app_tokens (token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// An expiry of 0 means the token does not end. Otherwise the comparison is strict: a token with
// expiry 1000 is found at 999 and no longer at 1000.
constexpr std::string_view select_live_app_token =
    "SELECT token_hash, entity, policies, expiry, renewable, lease_duration_secs, created_at FROM app_tokens "
    "WHERE token_hash = $1 AND (expiry = 0 OR expiry > $2)";
// The new expiry counts from now and not from the old expiry: at 5000 with a lease of 3600 it
// becomes 8600, however much time was left. Tokens with expiry 0 are kept out, since this would
// give them an end.
constexpr std::string_view renew_expiring_app_token =
    "UPDATE app_tokens SET expiry = $1 + lease_duration_secs "
    "WHERE token_hash = $2 AND renewable = TRUE AND expiry > 0 AND expiry > $3";
constexpr std::string_view count_renewable_endless_app_tokens =
    "SELECT COUNT(*) FROM app_tokens WHERE token_hash = $1 AND renewable = TRUE AND expiry = 0";
constexpr std::string_view delete_app_token = "DELETE FROM app_tokens WHERE token_hash = $1";

// The policies are stored as text and parsed after the row is read. That parse has no error to
// pass on, so only a failed column read makes the conversion fail.
Result<AppToken> app_token_from_row(const PgRow& row) {
    AppToken token;
    std::string policies;
    auto read = row.read(Into{0, token.token_hash}, Into{1, token.entity}, Into{2, policies}, Into{3, token.expiry},
                         Into{4, token.renewable}, Into{5, token.lease_duration_secs}, Into{6, token.created_at});
    if (!read) return std::unexpected(read.error());
    token.policies = parse_policies_or_empty(policies);
    return token;
}

}  // namespace

// The token hash is bound as bytes and the policies as a JSON list, the form app_token_from_row
// reads back.
template <>
DbTask<void> PostgresDatabase::issue_app_token(const AppToken& token) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        return execute(db, insert_app_token, ByteView(token.token_hash), token.entity,
                       string_list_json(token.policies), token.expiry, token.renewable, token.lease_duration_secs,
                       token.created_at);
    });
}

template <>
DbTask<std::optional<AppToken>> PostgresDatabase::lookup_app_token(ByteView token_hash) {
    // Taken once from this process's clock, before the connection is awaited; the database's own
    // clock plays no part.
    const std::int64_t now = unix_now();
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        return fetch_optional(db, select_live_app_token, app_token_from_row, token_hash, now);
    });
}

// The update is tried first and its row count decides. A count of zero can mean a missing,
// expired, non-renewable or endless token, and the second query picks out the endless one, which
// succeeds without a change.
template <>
DbTask<void> PostgresDatabase::renew_app_token(ByteView token_hash) {
    const std::int64_t now = unix_now();
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) -> Result<void> {
        // The time is bound twice, as the base of the new expiry and as the limit the old one must
        // exceed, so both use the same instant.
        auto renewed = execute_counting(db, renew_expiring_app_token, now, token_hash, now);
        if (!renewed) return std::unexpected(std::move(renewed.error()));
        if (*renewed > 0) return {};
        // A renewable token that never ends counts as renewed, unchanged.
        auto endless = fetch_integer(db, count_renewable_endless_app_tokens, token_hash);
        if (endless && *endless > 0) return {};
        return std::unexpected(AuthDbError::Unexpected("token not found, expired, or not renewable"));
    });
}

// Deletes the row whatever its expiry or renewable flag, so the next lookup of this hash finds
// nothing.
template <>
DbTask<void> PostgresDatabase::revoke_app_token(ByteView token_hash) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return execute(db, delete_app_token, token_hash); });
}

}  // namespace sentrel
