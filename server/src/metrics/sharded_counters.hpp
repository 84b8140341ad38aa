#pragma once
// Counters that threads add to without sharing a cache line: each thread writes the shard of its
// own index (relaxed atomics, no lock), and a reader sums the shards. Workers are at most one per
// core, so with more shards than cores no two workers share one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sentrel::metrics {

class ShardedCounters {
public:
    explicit ShardedCounters(std::size_t slots);

    void add(std::size_t slot, std::uint64_t amount = 1) {
        shard_of_this_thread()[slot].fetch_add(amount, std::memory_order_relaxed);
    }
    // The sum over every shard; a snapshot that may miss additions made meanwhile.
    std::uint64_t sum(std::size_t slot) const;
    std::size_t slots() const { return slots_; }

private:
    static constexpr std::size_t shard_count = 16;
    // 64-byte lines hold eight counters: rounding the stride to eight keeps shards apart.
    static constexpr std::size_t counters_per_line = 8;

    std::atomic<std::uint64_t>* shard_of_this_thread() const;

    std::size_t slots_;
    std::size_t stride_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counters_;
};

}  // namespace sentrel::metrics
