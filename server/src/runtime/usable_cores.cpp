#include "runtime/usable_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace sentrel::runtime {

unsigned usable_cores() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // A mask too small for the machine's cores (over 1,024) or no mask at all.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace sentrel::runtime
