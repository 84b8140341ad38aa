#include "metrics/process_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/metrics_writer.hpp"

namespace sentrel::metrics {
namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double resident_bytes() {
    // statm: size resident shared ... in pages.
    std::istringstream statm(read_file("/proc/self/statm"));
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double open_descriptors() {
    std::error_code error;
    double count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// The 22nd field of /proc/self/stat is the start in clock ticks after boot; the boot time is
// the btime line of /proc/stat.
double start_time_seconds() {
    const std::string stat = read_file("/proc/self/stat");
    const auto command_end = stat.rfind(')');
    if (command_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(command_end + 2));
    std::string field;
    // Fields from the third (state) on: the start time is the 20th of these.
    for (int i = 0; i < 20 && fields >> field; ++i) {}
    double ticks = 0;
    std::from_chars(field.data(), field.data() + field.size(), ticks);
    std::istringstream system(read_file("/proc/stat"));
    double boot = 0;
    for (std::string line; std::getline(system, line);) {
        if (line.starts_with("btime ")) std::from_chars(line.data() + 6, line.data() + line.size(), boot);
    }
    return boot + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

void write_process_metrics(MetricsWriter& out) {
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {}, resident_bytes());
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", {}, open_descriptors());
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    static const double start = start_time_seconds();
    out.sample("process_start_time_seconds", {}, start);
}

}  // namespace sentrel::metrics
