#pragma once
// The closed-loop HTTP/1.1 load on loopback: `wrk` with several threads, pinned to the load's
// cores with `taskset`, many keep-alive connections each sending its next request as soon as the
// answer to the last one is read.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sentrel::bench {

// What every request of a load sends.
struct LoadRequest {
    std::string method = "GET";
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Each request carries one of these as its Cookie header, picked at random; none: no cookie.
    std::vector<std::string> cookies{};
};

struct LoadShape {
    unsigned threads = 4;
    unsigned connections = 64;
    // Whole seconds, 1 at least: wrk counts no finer.
    std::chrono::milliseconds duration{5000};
    // The cores the threads run on; none: wherever the caller may.
    std::vector<int> cores{};
};

struct LoadResult {
    std::uint64_t answered = 0;  // status below 400
    std::uint64_t refused = 0;   // a status of 400 or more, or a connection that failed
    double seconds = 0;
    std::string refusals;  // what was counted as refused, when anything was
    double load_processor_seconds = 0;  // what wrk itself used

    double per_second() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
    // The share of its cores that the load kept busy: near 1, the load, not the server, bounds
    // the figure.
    double load_busy(const LoadShape& shape) const;
};

// Runs wrk against 127.0.0.1:`port` for `shape.duration`; throws std::runtime_error when wrk
// cannot run or reports nothing.
LoadResult drive_load(unsigned short port, const LoadShape& shape, const LoadRequest& request);

}  // namespace sentrel::bench
