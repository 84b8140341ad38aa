/*
 * Copies one stored table a page at a time: export_rows reads a page on a read-only connection and
 * import_rows writes one on a read-write connection, each in a single trip to the pool.
 */
#pragma once
// The copy between stores: the tables' rows read in pages and written back as they are.

#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "sql/stored_rows.hpp"

namespace sentrel::database {

template <class Dialect>
DbTask<base::RowPage> SqlDatabase<Dialect>::export_rows(const base::StoredTable& table,
                                                        const std::optional<base::StoredRow>& after, std::size_t limit) {
    // The lambda refers to the caller's table, row and limit, so the referenced arguments must
    // stay alive until the task finishes.
    co_return co_await connected<drivers::Access::read_only>([&](Connection& db) {
        return sql::stored_rows::read_page<sql_store::Sql>(db, table, after, limit);
    });
}

template <class Dialect>
DbTask<std::uint64_t> SqlDatabase<Dialect>::import_rows(const base::StoredTable& table,
                                                        std::span<const base::StoredRow> rows) {
    co_return co_await connected([&](Connection& db) {
        return sql::stored_rows::write_page<Dialect, sql_store::Sql>(db, table, rows);
    });
}

}  // namespace sentrel::database
