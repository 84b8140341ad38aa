/*
 * Holds one interval in seconds, which is 0 until set.
 */
#pragma once

#include <cstdint>

namespace sentrel::server::parameters {

struct StaleSessionCollectorConfig {
    std::uint64_t cleanup_interval_seconds = 0;
};

}  // namespace sentrel::server::parameters
