/*
 * Copies rows between two pairs of stores through export_rows and import_rows, which lets the two
 * sides use different backends. copy_stores opens all four stores and checks both target stores
 * before the first row is written, so a refusal comes before any copying. Paging follows a cursor:
 * the `next` of one page is handed back to ask for the following one, until it is empty. The first
 * error ends the work as a string; pages written before it are not undone here, so a target that
 * kept rows is refused on the next run.
 */
#include "server/stores/store_copy.hpp"

#include <fmt/format.h>

#include "database/copied_tables.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "server/stores/database_factory.hpp"
#include "server/stores/session_store_factory.hpp"
#include "session/copied_tables.hpp"

namespace sentrel::server::stores {
namespace {

template <class T>
using Task = boost::asio::awaitable<std::expected<T, std::string>>;

// Rows read and written at a time: one transaction of the target each.
constexpr std::size_t page_rows = 500;

// These overloads let one generic error handler serve both kinds of store; credential errors are
// converted first.
std::string text_of(const database::AuthDbError& error) { return database::to_auth_error(error).message(); }
std::string text_of(const sentrel_client::error::AuthError& error) { return error.message(); }

// The stores of one configuration, opened for a copy.
struct OpenedStores {
    std::shared_ptr<database::Database> credentials;
    std::shared_ptr<session::SessionStore> sessions;
};

// The prefix tells the two configurations apart in an error, as in "the source: ...".
Task<OpenedStores> open_stores(runtime::BlockingPool& hashing, const StoresToCopy& stores, std::string_view which) {
    const auto in_config = [which](const auto& error) { return fmt::format("{}: {}", which, text_of(error)); };
    CO_ASSIGN_OR_RETURN(auto credentials, co_await create_database(hashing, stores.credentials, drivers::StoreAccess::Copy),
                        in_config);
    // The interval of 0 has no effect, because an opening for Copy starts no collector.
    CO_ASSIGN_OR_RETURN(auto sessions,
                        co_await create_session_store_with_collector(stores.sessions, 0, drivers::StoreAccess::Copy),
                        in_config);
    co_return OpenedStores{std::move(credentials), std::move(sessions.store)};
}

// The first of `tables` that holds a row; a store's page may be empty and still go on.
template <class Store, std::size_t N>
Task<std::optional<std::string_view>> first_table_with_rows(Store& store,
                                                           const std::array<base::StoredTable, N>& tables) {
    for (const auto& table : tables) {
        std::optional<base::StoredRow> after;
        do {
            CO_ASSIGN_OR_RETURN(auto page, co_await store.export_rows(table, after, 1),
                                [](const auto& error) { return text_of(error); });
            if (!page.rows.empty()) co_return table.name;
            after = std::move(page.next);
        } while (after);
    }
    co_return std::nullopt;
}

template <class Store, std::size_t N>
Task<void> refuse_records(Store& store, const std::array<base::StoredTable, N>& tables, std::string_view store_name) {
    // There are two layers here: a failed read returns from the macro, while an empty optional
    // means that no table holds a row.
    CO_ASSIGN_OR_RETURN(const auto holding, co_await first_table_with_rows(store, tables));
    if (!holding) co_return std::expected<void, std::string>{};
    co_return std::unexpected(fmt::format(
        "the target's {} store holds records (table {}): --copy-stores writes only into empty stores", store_name,
        *holding));
}

template <class Store, std::size_t N>
Task<void> copy_tables(Store& from, Store& to, const std::array<base::StoredTable, N>& tables,
                       std::string_view store_name, const CopyProgress& progress, std::vector<CopiedTable>& copied) {
    for (const auto& table : tables) {
        // Picks the verb for the message and returns the handler that formats it if the step
        // fails. `step` is copied because it is a parameter of the outer lambda, which has
        // returned by the time the handler runs; the rest is captured by reference and lives as
        // long as the loop's pass.
        const auto failed = [&](std::string_view step) {
            return [&, step](const auto& error) {
                return fmt::format("{} the rows of {} of the {} store: {}", step, table.name, store_name,
                                   text_of(error));
            };
        };
        // The counts hold views of the names, and the caller receives them, so the table names
        // must outlive the result.
        CopiedTable counts{store_name, table.name};
        std::optional<base::StoredRow> after;
        do {
            CO_ASSIGN_OR_RETURN(auto page, co_await from.export_rows(table, after, page_rows), failed("reading"));
            // An empty page is neither written nor reported, but its cursor is still followed,
            // since later pages may hold rows.
            if (!page.rows.empty()) {
                CO_ASSIGN_OR_RETURN(const std::uint64_t written, co_await to.import_rows(table, page.rows),
                                    failed("writing"));
                // Counted after the write has succeeded, so a failed page does not show. A table
                // of 1200 rows in pages of 500, 500 and 200 reports 500, 1000 and 1200 read.
                counts.read += page.rows.size();
                counts.written += written;
                progress(counts);
            }
            after = std::move(page.next);
        } while (after);
        // A table without rows is listed too, with both counts at 0.
        copied.push_back(counts);
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

// The progress function is kept by value in the coroutine, but `hashing`, `from` and `to` are
// references and must stay valid until the copy has finished.
Task<std::vector<CopiedTable>> copy_stores(runtime::BlockingPool& hashing, const StoresToCopy& from,
                                          const StoresToCopy& to, CopyProgress progress) {
    CO_ASSIGN_OR_RETURN(const OpenedStores source, co_await open_stores(hashing, from, "the source"));
    CO_ASSIGN_OR_RETURN(const OpenedStores target, co_await open_stores(hashing, to, "the target"));
    CO_RETURN_IF_ERROR(co_await refuse_records(*target.credentials, database::copied_credential_tables, "credential"));
    CO_RETURN_IF_ERROR(co_await refuse_records(*target.sessions, session::copied_session_tables, "session"));
    std::vector<CopiedTable> copied;
    CO_RETURN_IF_ERROR(co_await copy_tables(*source.credentials, *target.credentials,
                                            database::copied_credential_tables, "credential", progress, copied));
    CO_RETURN_IF_ERROR(co_await copy_tables(*source.sessions, *target.sessions, session::copied_session_tables,
                                            "session", progress, copied));
    co_return copied;
}

}  // namespace sentrel::server::stores
