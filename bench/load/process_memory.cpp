/*
 * Reads a process's current and peak resident memory by scanning its status file in /proc line by
 * line.
 */
#include "load/process_memory.hpp"

#include <fstream>
#include <string>

namespace sentrel::bench {
namespace {

// The number of "Key:   1234 kB" when `line` starts with `key`.
bool read_kib(const std::string& line, std::string_view key, std::uint64_t& kib) {
    if (!line.starts_with(key)) return false;
    // std::stoull skips the leading blanks and stops before the unit.
    kib = std::stoull(line.substr(key.size()));
    return true;
}

}  // namespace

ResidentMemory resident_memory(pid_t pid) {
    ResidentMemory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // A line that matched the first key is not tried against the second.
        read_kib(line, "VmRSS:", memory.current_kib) || read_kib(line, "VmHWM:", memory.peak_kib);
    }
    return memory;
}

}  // namespace sentrel::bench
