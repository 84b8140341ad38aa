/*
 * Stores each observation once, in the bucket of the first bound it does not exceed, and leaves
 * the accumulation over buckets to snapshot. With 14 bounds a label set takes 16 slots, so set 2
 * starts at slot 32, counts overflow in 46 and sums nanoseconds in 47.
 */
#include "metrics/histograms.hpp"

#include <algorithm>

namespace sentrel::metrics {
namespace {

// Adding 0.5 before the cast rounds to the nearest nanosecond; a product just under 2500000 would
// otherwise truncate to 2499999.
constexpr auto bounds_nanoseconds = [] {
    std::array<std::int64_t, duration_bounds_seconds.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i)
        bounds[i] = static_cast<std::int64_t>(duration_bounds_seconds[i] * 1e9 + 0.5);
    return bounds;
}();

}  // namespace

DurationHistograms::DurationHistograms(std::size_t label_sets) : counters_(label_sets * slots_per_set) {}

void DurationHistograms::observe(std::size_t label_set, std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero; cast to unsigned, it would add a huge amount to the sum.
    const std::int64_t nanoseconds = std::max<std::int64_t>(elapsed.count(), 0);
    // lower_bound keeps bounds inclusive: exactly 5 ms gives bucket 3, and 12 s gives 14, the
    // overflow slot.
    const auto bucket = std::ranges::lower_bound(bounds_nanoseconds, nanoseconds) - bounds_nanoseconds.begin();
    const std::size_t base = label_set * slots_per_set;
    counters_.add(base + static_cast<std::size_t>(bucket));
    counters_.add(base + slots_per_set - 1, static_cast<std::uint64_t>(nanoseconds));
}

HistogramSnapshot DurationHistograms::snapshot(std::size_t label_set) const {
    const std::size_t base = label_set * slots_per_set;
    HistogramSnapshot snapshot;
    for (std::size_t i = 0; i < duration_bounds_seconds.size(); ++i) {
        snapshot.count += counters_.sum(base + i);
        snapshot.cumulative[i] = snapshot.count;
    }
    // Count comes from the buckets themselves, so it cannot fall below the last cumulative value
    // while other threads observe.
    snapshot.count += counters_.sum(base + duration_bounds_seconds.size());
    snapshot.sum_seconds = static_cast<double>(counters_.sum(base + slots_per_set - 1)) / 1e9;
    return snapshot;
}

}  // namespace sentrel::metrics
