#pragma once
// The per-peer login rate limit: a keyed GCRA limiter on the peer's IP address, whatever account
// the request names (the guesses at an account are middleware/account_throttle.hpp's). One
// limiter serves the whole process: every worker's application holds a copy of the same handle,
// and the peers are spread over a few independently locked shards so that workers rarely wait
// for each other.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/handler.hpp"

namespace sentrel::middleware {

// The limiter itself, with an injectable clock reading (nanoseconds since it was made).
class GcraLimiter {
public:
    GcraLimiter(std::uint32_t rate_per_second, std::uint32_t burst);

    // Counts one request of `key` at `now_ns`; false when it is over the limit.
    bool allow(const std::string& key, std::uint64_t now_ns);

    std::uint64_t emission_interval_ns() const { return emission_interval_; }
    std::size_t tracked_keys() const { return arrival_times_.size(); }

private:
    // Entries whose theoretical arrival time has passed behave like absent ones: dropping them
    // bounds the map without changing any answer.
    void prune(std::uint64_t now_ns);

    std::uint64_t emission_interval_;
    std::uint64_t tolerance_;
    std::unordered_map<std::string, std::uint64_t> arrival_times_;
    std::size_t prune_threshold_;
};

class LoginRateLimit {
public:
    // Copies share one limiter.
    static LoginRateLimit create(std::uint32_t rate_per_second, std::uint32_t burst);

    http::Middleware middleware() const;

private:
    struct State;
    explicit LoginRateLimit(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace sentrel::middleware
