/*
 * Gives each thread a number on its first use and maps it to one of 16 shards, so thread 16 shares
 * shard 0 with thread 0; the atomic add keeps their counts right.
 */
#include "metrics/sharded_counters.hpp"

namespace sentrel::metrics {
namespace {

std::size_t this_thread_index() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index;
}

}  // namespace

// The extra line is needed because the array may not start on a line boundary: 36 slots round up
// to 40, plus 8 makes a stride of 48. The trailing parentheses zero the counters.
ShardedCounters::ShardedCounters(std::size_t slots)
    : slots_(slots),
      stride_((slots + counters_per_line - 1) / counters_per_line * counters_per_line + counters_per_line),
      counters_(new std::atomic<std::uint64_t>[stride_ * shard_count]()) {}

std::atomic<std::uint64_t>* ShardedCounters::shard_of_this_thread() const {
    return &counters_[(this_thread_index() % shard_count) * stride_];
}

std::uint64_t ShardedCounters::sum(std::size_t slot) const {
    std::uint64_t total = 0;
    for (std::size_t shard = 0; shard < shard_count; ++shard)
        total += counters_[shard * stride_ + slot].load(std::memory_order_relaxed);
    return total;
}

}  // namespace sentrel::metrics
