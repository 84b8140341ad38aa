/*
 * Issues, finds, renews and revokes app tokens by their digest, and deletes a role together with
 * its tokens. Lookup and renewal share one select that answers live tokens only; renewal then
 * applies its own conditions and checks again in the update that the token is live. Each of the
 * two reads the clock once, before it asks for a connection, so all its comparisons use the same
 * `now`. An expiry of 0 means that the token does not expire.
 */
#pragma once
// App tokens, by the SHA-256 digest of the token text; expired rows stay and no longer match.

#include <cstdint>
#include <string>

#include "database/app_token_life.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sql/unix_time.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database {
namespace sql_store {

// The positions follow the column order of `select_live_app_token`, and a column that cannot be
// read fails the token.
template <class Row>
Result<AppToken> app_token_from_row(const Row& row) {
    AppToken token;
    std::string policies;
    RETURN_IF_ERROR(row.read(Into{0, token.token_hash}, Into{1, token.entity}, Into{2, policies}, Into{3, token.expiry},
                             Into{4, token.renewable}, Into{5, token.lease_duration_secs}, Into{6, token.created_at},
                             Into{7, token.role_kind}, Into{8, token.role_name}, Into{9, token.max_ttl_start}));
    // Turns back into a list the text that `issue_app_token` wrote with `string_list_json`. This
    // step returns no error, so it cannot fail the row.
    token.policies = parse_policies_or_empty(policies);
    return token;
}

// Deletes a role by `delete_role_row` (its name the one parameter) and the tokens it issued, in
// one transaction.
template <class Dialect>
Result<void> delete_role_with_tokens(typename Dialect::Connection& db, std::string_view role_kind,
                                     std::string_view role_name, std::string_view delete_role_row) {
    ASSIGN_OR_RETURN(auto transaction,
                     Sql::Transaction<typename Dialect::Connection>::begin(db, Dialect::begin_transaction));
    // Matches kind and name together, so deleting an AppRole role leaves the tokens of a
    // Kubernetes role with the same name alone. Neither delete lasts unless the commit below is
    // reached.
    RETURN_IF_ERROR(Sql::execute(db, Dialect::AppTokenStatements::delete_role_app_tokens, role_kind, role_name));
    RETURN_IF_ERROR(Sql::execute(db, delete_role_row, role_name));
    return transaction.commit();
}

}  // namespace sql_store

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::issue_app_token(const AppToken& token) {
    using Statements = typename Dialect::AppTokenStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // The arguments follow the column order of the insert, with the digest bound as bytes and
        // the policies as JSON text.
        return sql_store::Sql::execute(db, Statements::insert_app_token, ByteView(token.token_hash), token.entity,
                                       string_list_json(token.policies), token.expiry, token.renewable,
                                       token.lease_duration_secs, token.created_at, token.role_kind, token.role_name,
                                       token.max_ttl_start);
    });
}

template <class Dialect>
DbTask<std::optional<AppToken>> SqlDatabase<Dialect>::lookup_app_token(ByteView token_hash) {
    using Statements = typename Dialect::AppTokenStatements;
    const std::int64_t now = sql_store::unix_now();
    co_return co_await connected<drivers::Access::read_only>([&](typename Dialect::Connection& db) {
        // The role kinds must stay in this order, AppRole before Kubernetes: each fills the
        // placeholder beside its own role table, and swapped they would look for the role in the
        // wrong one.
        return sql_store::Sql::fetch_optional(db, Statements::select_live_app_token,
                                              sql_store::app_token_from_row<typename Dialect::Row>, token_hash,
                                              now, approle_role_kind, kubernetes_role_kind);
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::renew_app_token(ByteView token_hash, std::uint64_t max_ttl_secs) {
    using Statements = typename Dialect::AppTokenStatements;
    const std::int64_t now = sql_store::unix_now();
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<void> {
        // One message covers all refusals, so the caller cannot tell an unknown token from an
        // expired or a non-renewable one.
        const auto refused = [] {
            return std::unexpected(AuthDbError::Unexpected("token not found, expired, or not renewable"));
        };
        ASSIGN_OR_RETURN(const auto token,
                         sql_store::Sql::fetch_optional(db, Statements::select_live_app_token,
                                                        sql_store::app_token_from_row<typename Dialect::Row>,
                                                        token_hash, now, approle_role_kind, kubernetes_role_kind));
        if (!token || !token->renewable) return refused();
        const std::int64_t end = app_token_end(*token, max_ttl_secs);
        // An end of 0 means no end. With `now` at 1000, an end of 1000 is refused, while 1001 and
        // 0 go on to the update.
        if (end != 0 && end <= now) return refused();
        // What the new expiry comes from (the lease, the cap's start) never changes, so the
        // update needs only the token to be live still.
        ASSIGN_OR_RETURN(const std::int64_t renewed,
                         sql_store::Sql::execute_counting(db, Statements::renew_live_app_token,
                                                          renewed_app_token_expiry(*token, now, max_ttl_secs),
                                                          token_hash, now));
        // The token may have been revoked since the select; success here would promise an expiry
        // that was never stored.
        if (renewed == 0) return refused();
        return {};
    });
}

// Deletes by digest whether or not the token is still live, so an expired row goes too.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::revoke_app_token(ByteView token_hash) {
    using Statements = typename Dialect::AppTokenStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::execute(db, Statements::delete_app_token, token_hash);
    });
}

}  // namespace sentrel::database
