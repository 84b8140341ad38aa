/*
 * Creates, reads, changes and deletes realms, with realm_from_row as the one place where a row
 * becomes a Realm. A single read takes one of three paths: on the connection of the administrator
 * write it runs inside, through the batcher that the public constructor sets up, or alone on the
 * pool for dialects that do not batch. The other operations go through connected(), which picks
 * the write's connection or a pooled one.
 */
#pragma once
// Realms: one row of `realm` each, its parameters as the dialect's JSON column.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sql/updates.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/realm.hpp"
#include "sql/loop_batches.hpp"
#include "sql/placeholder_list.hpp"

namespace sentrel::database {
namespace sql_store {

// The indexes follow the column order shared by select_realm, select_realms and select_all_realms.
// The column cookie_max_age_seconds lands in session_max_age_seconds, and max_stale_age_seconds in
// session_max_stale_age_seconds.
template <class Dialect>
Result<Realm> realm_from_row(const typename Dialect::Row& row) {
    ASSIGN_OR_RETURN(auto params, Dialect::read_auth_params(row, 1));
    Realm realm;
    realm.auth_params = std::move(params);
    RETURN_IF_ERROR(row.read(Into{0, realm.id}, Into{2, realm.session_max_age_seconds},
                             Into{3, realm.session_max_stale_age_seconds}, Into{4, realm.certificate_max_age_seconds}));
    return realm;
}

// The run of a batch of realm reads (LoopBatches): each realm asked for is read once, all in one
// statement on one pooled connection. A batch that fails as a whole (a row that cannot be read,
// say) reads its realms again one by one, so only the reads that fail alone fail.
template <class Dialect>
auto realm_read_batches(typename Dialect::Pool pool) {
    using Outcome = Result<std::optional<Realm>>;
    using Statements = typename Dialect::RealmStatements;
    // The pool is captured by value because this function's parameter is gone by the time a batch
    // runs.
    auto run = [pool](std::span<const std::string> ids,
                      drivers::PoolClock::time_point deadline) -> boost::asio::awaitable<std::vector<Outcome>> {
        // Sorting comes first because unique drops only neighbouring duplicates. The work is done
        // on a copy, since the outcomes must follow the order of ids: for b, a, b the statement
        // asks for a and b, and three outcomes are returned.
        std::vector<std::string> distinct(ids.begin(), ids.end());
        std::ranges::sort(distinct);
        distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
        // Taken before the padding, which can lengthen the list.
        const bool several = distinct.size() > 1;
        // select_realms writes one placeholder per entry, so its text changes with the length;
        // rounded up to a power of two, three and four ids share one text.
        distinct = sql::padded_to_power_of_two(distinct);
        auto lease = co_await pool.acquire_until(deadline);
        // Without a connection, each waiting read gets its own copy of the same failure.
        if (!lease) co_return std::vector<Outcome>(ids.size(), Outcome(std::unexpect, Sql::failed(lease.error())));
        co_return co_await std::move(*lease).run([&](typename Dialect::Connection& db) {
            const auto rows = Sql::fetch_all(db, Statements::select_realms(distinct.size()), realm_from_row<Dialect>,
                                             sql::TextList{distinct});
            std::vector<Outcome> outcomes;
            outcomes.reserve(ids.size());
            for (const auto& id : ids) {
                if (!rows) {
                    // With one distinct id the failure already belongs to that id, even if several
                    // reads asked for it, so it is passed on without a second query.
                    outcomes.push_back(several ? Sql::fetch_optional(db, Statements::select_realm,
                                                                     realm_from_row<Dialect>, id)
                                               : Outcome(std::unexpect, rows.error()));
                    continue;
                }
                // An id without a row is a successful read of nothing, not an error. The row is
                // copied, as duplicates in ids each need their own.
                const auto found = std::ranges::find(*rows, id, &Realm::id);
                outcomes.push_back(found == rows->end() ? std::nullopt : std::optional(*found));
            }
            return outcomes;
        });
    };
    return sql::LoopBatches<std::string, std::optional<Realm>, AuthDbError>(std::move(run), &Sql::failed,
                                                                            Dialect::reads_batched_up_to);
}

}  // namespace sql_store

template <class Dialect>
SqlDatabase<Dialect>::SqlDatabase(typename Dialect::Pool pool, runtime::BlockingPool& hashing)
    : pool_(std::move(pool)), hashing_(&hashing) {
    // Built from pool_, since the parameter has been moved from. The constructor for administrator
    // writes leaves realm_reads_ empty, which is why get_realm must test transaction_ before using
    // it.
    if constexpr (Dialect::reads_batched_up_to > 0) realm_reads_.emplace(sql_store::realm_read_batches<Dialect>(pool_));
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_realm(const Realm& realm) {
    using Statements = typename Dialect::RealmStatements;
    using sql_store::Json;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // The Conflict error is built before the insert and handed over for the case of an id
        // already taken. The five values follow the column order of insert_realm.
        return sql_store::Sql::insert_unique(
            db, AuthDbError::Conflict(fmt::format("realm '{}' already exists", realm.id)), Statements::insert_realm,
            std::string_view(realm.id), Json{auth_params_json(realm.auth_params)}, realm.session_max_age_seconds,
            realm.session_max_stale_age_seconds, realm.certificate_max_age_seconds);
    });
}

template <class Dialect>
DbTask<std::optional<Realm>> SqlDatabase<Dialect>::get_realm(std::string_view realm_id) {
    using Statements = typename Dialect::RealmStatements;
    // Inside an administrator write the read must use that write's connection, because another one
    // would not see its uncommitted changes.
    if (transaction_) {
        co_return co_await connected([&](Connection& db) {
            return sql_store::Sql::fetch_optional(db, Statements::select_realm, sql_store::realm_from_row<Dialect>,
                                                  realm_id);
        });
    }
    if constexpr (Dialect::reads_batched_up_to > 0) {
        // The id is copied into a string for the batcher, and the deadline is fixed as the read
        // joins, so time spent waiting for a batch counts against it.
        co_return co_await realm_reads_->read(std::string(realm_id), pool_.operation_deadline());
    } else {
        co_return co_await sql_store::Sql::fetch_optional_alone(pool_, Statements::select_realm,
                                                                sql_store::realm_from_row<Dialect>, realm_id);
    }
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::update_realm(const Realm& realm) {
    using Statements = typename Dialect::RealmStatements;
    using sql_store::Json;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // New values and key travel as separate tuples because dialects bind them in different
        // orders; SQLite and MySQL put the id last. The tuples only hold references, some to
        // temporaries, so they must be used within this call.
        return sql_store::execute_update<Dialect>(
            db, Statements::update_realm_row,
            std::forward_as_tuple(Json{auth_params_json(realm.auth_params)}, realm.session_max_age_seconds,
                                  realm.session_max_stale_age_seconds, realm.certificate_max_age_seconds),
            std::forward_as_tuple(std::string_view(realm.id)));
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_realm(std::string_view realm_id) {
    using Statements = typename Dialect::RealmStatements;
    // Other realms are deleted by the plain statement, without the administrator lock.
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<void> {
        const auto remove = [&] { return sql_store::Sql::execute(db, Statements::delete_realm_row, realm_id); };
        // The administration realm takes every super administrator's link and login with it.
        if (realm_id == sentrel_client::models::admin_realm_id) return serialised(db, remove);
        return remove();
    });
}

// Rows come ordered by id. A row that realm_from_row cannot read fails the whole list instead of
// being left out.
template <class Dialect>
DbTask<std::vector<Realm>> SqlDatabase<Dialect>::list_realms() {
    using Statements = typename Dialect::RealmStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_all(db, Statements::select_all_realms, sql_store::realm_from_row<Dialect>);
    });
}

}  // namespace sentrel::database
