#include "load/process_usage.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

namespace sentrel::bench {
namespace {

// The number of "Key:   1234 kB" when `line` starts with `key`.
bool read_kib(const std::string& line, std::string_view key, std::uint64_t& kib) {
    if (!line.starts_with(key)) return false;
    kib = std::stoull(line.substr(key.size()));
    return true;
}

}  // namespace

ResidentMemory resident_memory(pid_t pid) {
    ResidentMemory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        read_kib(line, "VmRSS:", memory.current_kib) || read_kib(line, "VmHWM:", memory.peak_kib);
    }
    return memory;
}

double processor_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name in parentheses may hold spaces; utime and stime are the 12th and 13th
    // fields after it.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processor_seconds_with_children(pid_t pid) {
    double seconds = processor_seconds(pid);
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", pid));
    for (pid_t child = 0; children >> child;) seconds += processor_seconds_with_children(child);
    return seconds;
}

}  // namespace sentrel::bench
