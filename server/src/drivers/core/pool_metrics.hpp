#pragma once
// Shows a store's pooled connections in the metrics, in use and idle, while the pool lives.

#include <algorithm>

#include "drivers/core/connection_pool.hpp"
#include "metrics/registry.hpp"

namespace sentrel::drivers {

template <class C>
void count_pool_connections(metrics::Store store, const Pool<C>& pool) {
    metrics::registry().add_pool(store, [read = pool.usage_reader()]() -> std::optional<metrics::PoolCounts> {
        const auto usage = read();
        if (!usage) return std::nullopt;
        const auto [open, idle] = *usage;
        return metrics::PoolCounts{.in_use = open - std::min(open, idle), .idle = idle};
    });
}

}  // namespace sentrel::drivers
