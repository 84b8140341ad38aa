#pragma once
// Duration histograms, one per label set, on sharded counters: an observation adds to its bucket
// and to the sum, and a scrape turns the buckets into the cumulative counts of the format.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "metrics/sharded_counters.hpp"

namespace sentrel::metrics {

// Upper bounds in seconds: from a cached who-am-i (well under a millisecond) to a slow store.
inline constexpr std::array<double, 14> duration_bounds_seconds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                0.1,    0.25,  0.5,    1,     2.5,   5,     10};

struct HistogramSnapshot {
    std::array<std::uint64_t, duration_bounds_seconds.size()> cumulative{};  // observations <= each bound
    std::uint64_t count = 0;
    double sum_seconds = 0;
};

class DurationHistograms {
public:
    explicit DurationHistograms(std::size_t label_sets);

    void observe(std::size_t label_set, std::chrono::nanoseconds elapsed);
    HistogramSnapshot snapshot(std::size_t label_set) const;

private:
    // Per label set: one slot per bound, one past the last bound, one for the sum in nanoseconds.
    static constexpr std::size_t slots_per_set = duration_bounds_seconds.size() + 2;
    ShardedCounters counters_;
};

}  // namespace sentrel::metrics
