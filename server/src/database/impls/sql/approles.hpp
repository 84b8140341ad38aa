#pragma once
// AppRole roles and their secret ids; a secret id is spent one use at a time in a transaction.
// The dialect says how a role row is read and how the transaction begins, and its statements
// lock the secret id's row where the database locks rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/impls/sql/app_tokens.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sql/unix_time.hpp"
#include "database/stored_json.hpp"

namespace sentrel::database {
namespace sql_store {

// An approle_roles row: name, role_id, secret_id_ttl_secs, token_ttl_secs, bind_secret_id,
// token_policies; any column that cannot be read fails the role.
template <class Row>
Result<AppRole> approle_from_row(const Row& row) {
    AppRole role;
    std::string policies;
    RETURN_IF_ERROR(row.read(Into{5, policies}, Into{0, role.name}, Into{1, role.role_id},
                             Into{2, role.secret_id_ttl_secs}, Into{3, role.token_ttl_secs},
                             Into{4, role.bind_secret_id}));
    role.token_policies = parse_policies_or_empty(policies);
    return role;
}

// The same row, where a column that cannot be read takes its fallback: the role is still answered.
template <class Row>
Result<AppRole> approle_from_row_with_fallbacks(const Row& row) {
    AppRole role;
    role.name = Sql::read_or<std::string>(row, 0, "");
    role.role_id = Sql::read_or<std::string>(row, 1, "");
    role.secret_id_ttl_secs = Sql::read_or<std::int64_t>(row, 2, 0);
    role.token_ttl_secs = Sql::read_or<std::int64_t>(row, 3, 3600);
    role.bind_secret_id = Sql::read_or(row, 4, true);
    role.token_policies = parse_policies_or_empty(Sql::read_or<std::string>(row, 5, ""));
    return role;
}

struct LiveSecretId {
    std::string accessor;
    std::int64_t num_uses_remaining = 0;
};

template <class Row>
Result<LiveSecretId> live_secret_id_from_row(const Row& row) {
    LiveSecretId secret_id;
    RETURN_IF_ERROR(row.read(Into{0, secret_id.accessor}, Into{1, secret_id.num_uses_remaining}));
    return secret_id;
}

// Rows changed by spending one use: the last use deletes the secret id; below 1 the uses are
// unlimited and nothing changes (answered as one row, so that the use counts).
template <class Dialect>
Result<std::int64_t> spend_use(typename Dialect::Connection& db, const LiveSecretId& secret_id) {
    using Statements = typename Dialect::AppRoleStatements;
    if (secret_id.num_uses_remaining == 1) {
        return Sql::execute_counting(db, Statements::delete_secret_id_by_accessor, secret_id.accessor);
    }
    if (secret_id.num_uses_remaining > 1)
        return Sql::execute_counting(db, Statements::spend_secret_id_use, secret_id.accessor);
    return 1;
}

template <class Dialect>
Result<std::optional<std::string>> consume_in_transaction(typename Dialect::Connection& db,
                                                          std::string_view role_name, ByteView secret_id_hash,
                                                          std::int64_t now) {
    using Statements = typename Dialect::AppRoleStatements;
    ASSIGN_OR_RETURN(auto transaction,
                     Sql::Transaction<typename Dialect::Connection>::begin(db, Dialect::begin_transaction));
    ASSIGN_OR_RETURN(auto secret_id, Sql::fetch_optional(db, Statements::select_live_secret_id,
                                                         live_secret_id_from_row<typename Dialect::Row>, role_name,
                                                         secret_id_hash, now));
    const auto nothing_consumed = [&]() -> Result<std::optional<std::string>> {
        RETURN_IF_ERROR(transaction.rollback());
        return std::nullopt;
    };
    if (!secret_id) return nothing_consumed();
    ASSIGN_OR_RETURN(const std::int64_t changed, spend_use<Dialect>(db, *secret_id));
    if (changed == 0) return nothing_consumed();
    RETURN_IF_ERROR(transaction.commit());
    return std::move(secret_id->accessor);
}

}  // namespace sql_store

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_approle(const AppRole& role) {
    using Statements = typename Dialect::AppRoleStatements;
    using sql_store::Sql;
    const auto policies = string_list_json(role.token_policies);
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<void> {
        if constexpr (requires { Statements::upsert_approle; }) {
            return Sql::execute(db, Statements::upsert_approle, role.name, role.role_id, role.secret_id_ttl_secs,
                                role.token_ttl_secs, role.bind_secret_id, policies);
        } else {
            // Without an upsert keyed by name: the role is updated by name, else inserted, and either
            // statement refuses a role id that another role holds.
            const auto update = [&] {
                return Sql::execute_counting(db, Statements::update_approle, role.role_id, role.secret_id_ttl_secs,
                                             role.token_ttl_secs, role.bind_secret_id, policies, role.name);
            };
            ASSIGN_OR_RETURN(const std::int64_t updated, update());
            if (updated > 0) return {};
            auto inserted = Sql::execute(db, Statements::insert_approle, role.name, role.role_id,
                                         role.secret_id_ttl_secs, role.token_ttl_secs, role.bind_secret_id, policies);
            if (inserted) return inserted;
            // A create of the same name that ran beside this one may have inserted it first.
            ASSIGN_OR_RETURN(const std::int64_t updated_after, update());
            if (updated_after > 0) return {};
            return inserted;
        }
    });
}

template <class Dialect>
DbTask<std::optional<AppRole>> SqlDatabase<Dialect>::get_approle_by_role_id(std::string_view role_id) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await connected<drivers::Access::read_only>([&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_optional(db, Statements::select_approle_by_role_id, Dialect::read_approle,
                                              role_id);
    });
}

template <class Dialect>
DbTask<std::optional<AppRole>> SqlDatabase<Dialect>::get_approle_by_name(std::string_view name) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await connected<drivers::Access::read_only>([&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_optional(db, Statements::select_approle_by_name, Dialect::read_approle, name);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_approle(std::string_view name) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::delete_role_with_tokens<Dialect>(db, approle_role_kind, name, Statements::delete_approle_row);
    });
}

template <class Dialect>
DbTask<std::vector<std::string>> SqlDatabase<Dialect>::list_approle_names() {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await connected([](typename Dialect::Connection& db) {
        return sql_store::Sql::names_from(db, Statements::select_approle_names);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_secret_id(const AppSecretId& secret_id) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::execute(db, Statements::insert_secret_id, secret_id.accessor,
                                       ByteView(secret_id.secret_id_hash), secret_id.role_name, secret_id.expiry,
                                       secret_id.num_uses_remaining);
    });
}

template <class Dialect>
DbTask<std::optional<std::string>> SqlDatabase<Dialect>::consume_secret_id(std::string_view role_name,
                                                                            ByteView secret_id_hash) {
    const std::int64_t now = sql_store::unix_now();
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::consume_in_transaction<Dialect>(db, role_name, secret_id_hash, now);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::destroy_secret_id(std::string_view role_name, std::string_view accessor) {
    using Statements = typename Dialect::AppRoleStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::execute(db, Statements::delete_role_secret_id, accessor, role_name);
    });
}

}  // namespace sentrel::database
