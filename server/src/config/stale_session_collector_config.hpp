/*
 * Carries the collector's cleanup interval in seconds, 0 until set.
 */
#pragma once

#include <cstdint>

namespace sentrel::config {

struct StaleSessionCollectorConfig {
    std::uint64_t cleanup_interval_seconds = 0;
};

}  // namespace sentrel::config
