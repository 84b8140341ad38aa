#pragma once
// The resident memory and processor time of a running process, from /proc.

#include <cstdint>

#include <sys/types.h>

namespace sentrel::bench {

struct ResidentMemory {
    std::uint64_t current_kib = 0;  // VmRSS
    std::uint64_t peak_kib = 0;     // VmHWM, the high-water mark since the process started
};

// Zero values when the process is gone.
ResidentMemory resident_memory(pid_t pid);

// User and system time that the process used so far, in seconds; 0 when it is gone.
double processor_seconds(pid_t pid);
// The same for the process and its children (nginx's workers), those running now.
double processor_seconds_with_children(pid_t pid);

}  // namespace sentrel::bench
