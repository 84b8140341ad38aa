#pragma once
// Every row of a table as a store's export gives it, page after page, sorted: for comparing with
// the rows that went in, whatever order the store keeps.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/stored_rows.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::testing {

template <class Store>
boost::asio::awaitable<std::vector<base::StoredRow>> exported_rows(Store& store, const base::StoredTable& table,
                                                                  std::size_t page_rows) {
    std::vector<base::StoredRow> rows;
    std::optional<base::StoredRow> after;
    do {
        auto page = take(co_await store.export_rows(table, after, page_rows));
        rows.insert(rows.end(), page.rows.begin(), page.rows.end());
        after = std::move(page.next);
    } while (after);
    std::ranges::sort(rows);
    co_return rows;
}

inline std::vector<base::StoredRow> sorted(std::vector<base::StoredRow> rows) {
    std::ranges::sort(rows);
    return rows;
}

}  // namespace sentrel::testing
