// AppRole roles and their secret ids; a secret id is spent one use at a time in a transaction.

#include "database/impls/sqlite/approle_rows.hpp"
#include "database/impls/sqlite/sqlite_access.hpp"
#include "database/impls/sqlite/sqlite_database.hpp"
#include "database/impls/sql/unix_time.hpp"
#include "database/stored_json.hpp"

namespace sentrel {
namespace {

using namespace sqlite_store;
using sql_store::unix_now;

// An expiry of 0 never runs out; otherwise it must lie after the bound time, so a secret id whose
// expiry equals that time is already dead.
constexpr std::string_view select_live_secret_id =
    "SELECT accessor, num_uses_remaining\nFROM app_secret_ids\n"
    "WHERE role_name = ? AND secret_id_hash = ? AND (expiry = 0 OR expiry > ?)";
constexpr std::string_view delete_secret_id_by_accessor = "DELETE FROM app_secret_ids WHERE accessor = ?";
constexpr std::string_view spend_secret_id_use =
    "UPDATE app_secret_ids SET num_uses_remaining = num_uses_remaining - 1 WHERE accessor = ?";

// The accessor serves as the key for spending a use and is also what the caller gets back.
struct LiveSecretId {
    std::string accessor;
    std::int64_t num_uses_remaining = 0;
};

Result<LiveSecretId> live_secret_id_from_row(const SqliteRow& row) {
    LiveSecretId secret_id;
    auto read = row.read(Into{0, secret_id.accessor}, Into{1, secret_id.num_uses_remaining});
    if (!read) return std::unexpected(read.error());
    return secret_id;
}

// Rows changed by spending one use: the last use deletes the secret id, unlimited uses change
// nothing (answered as one row, so that the use counts).
Result<std::int64_t> spend_use(SqliteConnection& db, const LiveSecretId& secret_id) {
    // The last use removes the row instead of storing 0, because a count of 0 falls through to the
    // unlimited case below. A count of 3 becomes 2, then 1, and the third use deletes the row.
    if (secret_id.num_uses_remaining == 1) return execute_counting(db, delete_secret_id_by_accessor, secret_id.accessor);
    if (secret_id.num_uses_remaining > 1) return execute_counting(db, spend_secret_id_use, secret_id.accessor);
    return 1;
}

Result<std::optional<std::string>> consume_in_transaction(SqliteConnection& db, std::string_view role_name,
                                                          ByteView secret_id_hash, std::int64_t now) {
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the count between reading and spending it. Of two calls racing for a last use, the
    // later one finds no row.
    auto transaction = ImmediateTransaction::begin(db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto secret_id = fetch_optional(db, select_live_secret_id, live_secret_id_from_row, role_name, secret_id_hash, now);
    if (!secret_id) return std::unexpected(std::move(secret_id.error()));
    // Ends the transaction without changes and answers with nothing; a failed rollback is reported
    // as an error instead.
    const auto nothing_consumed = [&]() -> Result<std::optional<std::string>> {
        if (auto rolled_back = transaction->rollback(); !rolled_back) return std::unexpected(rolled_back.error());
        return std::nullopt;
    };
    if (!*secret_id) return nothing_consumed();
    auto changed = spend_use(db, **secret_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return nothing_consumed();
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    // Reached only after a successful commit, so the accessor is never returned for a use that was
    // not recorded.
    return std::move((*secret_id)->accessor);
}

}  // namespace

namespace sqlite_store {

Result<AppRole> approle_from_row(const SqliteRow& row) {
    AppRole role;
    std::string policies;
    // The policies are read into a local text because the role holds them in parsed form.
    auto read = row.read(Into{5, policies}, Into{0, role.name}, Into{1, role.role_id},
                         Into{2, role.secret_id_ttl_secs}, Into{3, role.token_ttl_secs}, Into{4, role.bind_secret_id});
    if (!read) return std::unexpected(read.error());
    role.token_policies = parse_policies_or_empty(policies);
    return role;
}

}  // namespace sqlite_store

template <>
DbTask<std::optional<std::string>> SqliteDatabase::consume_secret_id(std::string_view role_name,
                                                                     ByteView secret_id_hash) {
    // Taken before the connection is awaited, so expiry is judged by the time of the call, however
    // long the wait.
    const std::int64_t now = unix_now();
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        return consume_in_transaction(db, role_name, secret_id_hash, now);
    });
}

}  // namespace sentrel
