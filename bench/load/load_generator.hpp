#pragma once
// A closed-loop HTTP/1.1 load generator on loopback: many keep-alive connections spread over a
// few threads, each sending its next request as soon as the answer to the last one is read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace sentrel::bench {

using BenchRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Fills in the next request of a connection; `random` is that connection's own generator.
using RequestMaker = std::function<void(std::mt19937_64& random, BenchRequest& request)>;

struct LoadShape {
    unsigned threads = 4;
    unsigned connections = 64;
    std::chrono::milliseconds duration{5000};
    // The cores the threads run on; none: wherever the caller may.
    std::vector<int> cores{};
};

struct LoadResult {
    std::uint64_t answered = 0;  // status 200
    std::uint64_t refused = 0;   // any other status, or a broken connection
    double seconds = 0;
    std::string first_refusal;  // what went wrong the first time, when anything did
    double load_processor_seconds = 0;  // what the load's own threads used

    double per_second() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
    // The share of its cores that the load kept busy: near 1, the load, not the server, bounds
    // the figure.
    double load_busy(const LoadShape& shape) const;
};

// Runs the load against 127.0.0.1:`port` for `shape.duration`, then lets the requests in flight
// finish. A connection that breaks is counted as refused and opened again.
LoadResult drive_load(unsigned short port, const LoadShape& shape, const RequestMaker& make_request);

}  // namespace sentrel::bench
