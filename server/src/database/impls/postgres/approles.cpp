// AppRole roles and their secret ids; a secret id is spent one use at a time in a transaction
// that locks its row.

#include "database/impls/postgres/approle_rows.hpp"
#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/postgres_database.hpp"
#include "database/impls/sql/unix_time.hpp"
#include "database/stored_json.hpp"

namespace sentrel {
namespace {

using namespace postgres_store;
using sql_store::unix_now;

// Role name and hash must both match, so a secret id presented under another role is not found. A
// second use arriving meanwhile waits on the lock and does not act on a count about to change.
constexpr std::string_view select_live_secret_id_for_update =
    "SELECT accessor, num_uses_remaining FROM app_secret_ids "
    "WHERE role_name = $1 AND secret_id_hash = $2 AND (expiry = 0 OR expiry > $3) FOR UPDATE";
constexpr std::string_view delete_secret_id_by_accessor = "DELETE FROM app_secret_ids WHERE accessor = $1";
// Run only while more than one use is left, so the count goes 3, 2, 1 and never reaches 0 by
// spending.
constexpr std::string_view spend_secret_id_use =
    "UPDATE app_secret_ids SET num_uses_remaining = num_uses_remaining - 1 WHERE accessor = $1";

struct LiveSecretId {
    std::string accessor;
    std::int64_t num_uses_remaining = 0;
};

Result<LiveSecretId> live_secret_id_from_row(const PgRow& row) {
    LiveSecretId secret_id;
    auto read = row.read(Into{0, secret_id.accessor}, Into{1, secret_id.num_uses_remaining});
    if (!read) return std::unexpected(read.error());
    return secret_id;
}

// The last use deletes the secret id; below 1 the uses are unlimited and nothing changes.
Result<void> spend_use(PostgresConnection& db, const LiveSecretId& secret_id) {
    // Lowering 1 to 0 would turn a used-up secret id into an unlimited one, so the row is deleted
    // instead.
    if (secret_id.num_uses_remaining == 1) return execute(db, delete_secret_id_by_accessor, secret_id.accessor);
    if (secret_id.num_uses_remaining > 1) return execute(db, spend_secret_id_use, secret_id.accessor);
    return {};
}

// Finds and locks the row, spends one use and commits, in that order. The result is an error,
// nothing when no live secret id matches, or the accessor of the one spent.
Result<std::optional<std::string>> consume_in_transaction(PostgresConnection& db, std::string_view role_name,
                                                          ByteView secret_id_hash, std::int64_t now) {
    auto transaction = Transaction::begin(db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto secret_id = fetch_optional(db, select_live_secret_id_for_update, live_secret_id_from_row, role_name,
                                    secret_id_hash, now);
    if (!secret_id) return std::unexpected(std::move(secret_id.error()));
    // Nothing was changed, so the transaction is rolled back. A failed rollback is reported as an
    // error rather than as an unknown secret id.
    if (!*secret_id) {
        if (auto rolled_back = transaction->rollback(); !rolled_back) return std::unexpected(rolled_back.error());
        return std::nullopt;
    }
    if (auto spent = spend_use(db, **secret_id); !spent) return std::unexpected(spent.error());
    // The accessor is handed out only after the commit succeeds, so a caller does not get one for
    // a use that was not recorded.
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return std::move((*secret_id)->accessor);
}

}  // namespace

namespace postgres_store {

// A column that cannot be read takes its fallback: the role is still answered.
template <class T>
T read_or(const PgRow& row, int column, T fallback) {
    T value{};
    return row.read(Into{column, value}) ? value : fallback;
}

// Each column is read on its own, so one unreadable column does not affect the others, and no path
// here returns an error. The positions follow the column list of the role queries.
Result<AppRole> approle_from_row(const PgRow& row) {
    AppRole role;
    role.name = read_or<std::string>(row, 0, "");
    role.role_id = read_or<std::string>(row, 1, "");
    role.secret_id_ttl_secs = read_or<std::int64_t>(row, 2, 0);
    role.token_ttl_secs = read_or<std::int64_t>(row, 3, 3600);
    // The fallback is true, so an unreadable flag does not switch the binding to a secret id off.
    role.bind_secret_id = read_or(row, 4, true);
    role.token_policies = parse_policies_or_empty(read_or<std::string>(row, 5, ""));
    return role;
}

}  // namespace postgres_store

// The time is read once, before the connection is awaited, and decides whether the secret id is
// still live.
template <>
DbTask<std::optional<std::string>> PostgresDatabase::consume_secret_id(std::string_view role_name,
                                                                       ByteView secret_id_hash) {
    const std::int64_t now = unix_now();
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        return consume_in_transaction(db, role_name, secret_id_hash, now);
    });
}

}  // namespace sentrel
