#pragma once

#include <string_view>
#include <tuple>
#include <utility>

namespace sentrel::database::sql_store {

// Runs an update with the new values and the keys of its row, bound in the order in which the
// dialect's update statements number their parameters. Both are tuples of references
// (std::forward_as_tuple) that live as long as the call.
template <class Dialect, class Values, class Keys>
auto execute_update(typename Dialect::Connection& db, std::string_view sql, Values values, Keys keys) {
    const auto run = [&](const auto&... args) { return sql_store::Sql::execute(db, sql, args...); };
    if constexpr (Dialect::update_keys_first) {
        return std::apply(run, std::tuple_cat(std::move(keys), std::move(values)));
    } else {
        return std::apply(run, std::tuple_cat(std::move(values), std::move(keys)));
    }
}

}  // namespace sentrel::database::sql_store
