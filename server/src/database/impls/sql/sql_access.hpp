#pragma once
// What every SQL credential store's access layer reads and answers with, so that the logic shared
// between the stores can name it once.

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "database/errors.hpp"
#include "sql/connection_pool.hpp"
#include "sql/sql_error.hpp"

namespace sentrel::sql_store {

template <class T>
using Result = std::expected<T, AuthDbError>;

// A column to read and the field it goes to.
template <class T>
struct Into {
    int column;
    T& target;
};

inline AuthDbError query_error(SqlError error) { return AuthDbError::Query(std::move(error.message)); }

template <class T>
Result<T> or_query_error(std::expected<T, SqlError>&& result) {
    if (!result) return std::unexpected(query_error(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Runs `work(connection)` on a connection of the pool; a connection that cannot be had in time
// is a query failure like any other.
template <class C, class F>
auto with_connection(const Pool<C>& pool, F work) -> boost::asio::awaitable<std::invoke_result_t<F&, C&>> {
    auto lease = co_await pool.acquire();
    if (!lease) co_return std::unexpected(query_error(std::move(lease.error())));
    co_return co_await lease->run(std::move(work));
}

}  // namespace sentrel::sql_store
