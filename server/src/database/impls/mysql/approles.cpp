// AppRole roles and their secret ids; a secret id is spent one use at a time in a transaction.

#include "database/impls/mysql/approle_rows.hpp"
#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"
#include "database/impls/sql/unix_time.hpp"
#include "database/stored_json.hpp"

namespace sentrel {
namespace {

using namespace mysql_store;
using sql_store::unix_now;

constexpr std::string_view select_live_secret_id =
    "SELECT accessor, num_uses_remaining FROM app_secret_ids "
    "WHERE role_name = ? AND secret_id_hash = ? AND (expiry = 0 OR expiry > ?) FOR UPDATE";
constexpr std::string_view delete_secret_id_by_accessor = "DELETE FROM app_secret_ids WHERE accessor = ?";
constexpr std::string_view spend_secret_id_use =
    "UPDATE app_secret_ids SET num_uses_remaining = num_uses_remaining - 1 WHERE accessor = ?";

struct LiveSecretId {
    std::string accessor;
    std::int64_t num_uses_remaining = 0;
};

Result<LiveSecretId> live_secret_id_from_row(const MySqlRow& row) {
    LiveSecretId secret_id;
    auto read = row.read(Into{0, secret_id.accessor}, Into{1, secret_id.num_uses_remaining});
    if (!read) return std::unexpected(read.error());
    return secret_id;
}

// The last use deletes the secret id; unlimited uses change nothing.
Result<void> spend_use(MySqlConnection& db, const LiveSecretId& secret_id) {
    if (secret_id.num_uses_remaining == 1) return execute(db, delete_secret_id_by_accessor, secret_id.accessor);
    if (secret_id.num_uses_remaining > 1) return execute(db, spend_secret_id_use, secret_id.accessor);
    return {};
}

// The locking read holds the row until the end of the transaction, so concurrent uses of one
// secret id run one after the other.
Result<std::optional<std::string>> consume_in_transaction(MySqlConnection& db, std::string_view role_name,
                                                          ByteView secret_id_hash, std::int64_t now) {
    auto transaction = Transaction::begin(db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto secret_id = fetch_optional(db, select_live_secret_id, live_secret_id_from_row, role_name, secret_id_hash, now);
    if (!secret_id) return std::unexpected(std::move(secret_id.error()));
    if (!*secret_id) {
        if (auto rolled_back = transaction->rollback(); !rolled_back) return std::unexpected(rolled_back.error());
        return std::nullopt;
    }
    if (auto spent = spend_use(db, **secret_id); !spent) return std::unexpected(std::move(spent.error()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return std::move((*secret_id)->accessor);
}

}  // namespace

namespace mysql_store {

// A column that cannot be read takes its fallback instead of failing the role.
Result<AppRole> approle_from_row(const MySqlRow& row) {
    AppRole role;
    role.name = row.text_or_nothing(0).value_or("");
    role.role_id = row.text_or_nothing(1).value_or("");
    role.secret_id_ttl_secs = row.integer_or_nothing(2).value_or(0);
    role.token_ttl_secs = row.integer_or_nothing(3).value_or(3600);
    role.bind_secret_id = row.integer_or_nothing(4).value_or(1) != 0;
    role.token_policies = parse_policies_or_empty(row.text_or_nothing(5).value_or(""));
    return role;
}

}  // namespace mysql_store

template <>
DbTask<std::optional<std::string>> MySqlDatabase::consume_secret_id(std::string_view role_name,
                                                                     ByteView secret_id_hash) {
    const std::int64_t now = unix_now();
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) {
        return consume_in_transaction(db, role_name, secret_id_hash, now);
    });
}

}  // namespace sentrel
