/*
 * Limits logins per client with the GCRA algorithm, which needs a single timestamp per key: the
 * time at which the next request would be due at the steady rate. The middleware turns the peer
 * address into a key, State picks a shard by the key's hash, and that shard's GcraLimiter decides
 * under the shard's lock. GcraLimiter has no lock of its own, so callers must serialise access to
 * it. Times are nanoseconds since the State was made.
 */
#include "middleware/peer_rate_limit.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "base/ip_networks.hpp"
#include "middleware/refusals.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::middleware {
namespace {

constexpr std::size_t minimum_prune_threshold = 4096;
// Logins wait for Argon2 far longer than for a shard's lock: a few shards suffice.
constexpr std::size_t shard_count = 16;

}  // namespace

// Both arguments count as at least 1, which avoids a division by zero and a wrap in burst - 1. A
// rate of 5 with a burst of 3 gives an interval of 200 ms and a tolerance of 400 ms: three
// requests at the same instant pass, and a fourth must wait 200 ms.
GcraLimiter::GcraLimiter(std::uint32_t rate_per_second, std::uint32_t burst)
    : emission_interval_(std::max<std::uint64_t>(1, 1'000'000'000ULL / std::max<std::uint32_t>(rate_per_second, 1))),
      tolerance_(emission_interval_ * (std::max<std::uint32_t>(burst, 1) - 1)),
      prune_threshold_(minimum_prune_threshold) {}

bool GcraLimiter::allow(const std::string& key, std::uint64_t now_ns) {
    auto entry = arrival_times_.find(key);
    const std::uint64_t arrival = entry == arrival_times_.end() ? now_ns : entry->second;
    // The subtraction is unsigned, so an arrival time smaller than the tolerance is clamped to 0
    // instead of wrapping to a huge value.
    const std::uint64_t earliest = arrival > tolerance_ ? arrival - tolerance_ : 0;
    // A refusal leaves the stored time untouched, so repeated attempts do not lengthen the wait.
    if (now_ns < earliest) return false;
    // Starting from the later of the two times means an idle key saves up no more than its burst.
    const std::uint64_t next = std::max(arrival, now_ns) + emission_interval_;
    if (entry != arrival_times_.end()) {
        entry->second = next;
        return true;
    }
    // Only a new key can grow the map, so the scan is tied to insertions and known keys never pay
    // for it.
    if (arrival_times_.size() >= prune_threshold_) prune(now_ns);
    arrival_times_.emplace(key, next);
    return true;
}

void GcraLimiter::prune(std::uint64_t now_ns) {
    std::erase_if(arrival_times_, [now_ns](const auto& entry) { return entry.second <= now_ns; });
    // Doubling the number of survivors spaces the full scans out: 5000 live keys put the next one
    // at 10000, while fewer than 2048 leave it at 4096.
    prune_threshold_ = std::max(minimum_prune_threshold, 2 * arrival_times_.size());
}

struct LoginRateLimit::State {
    // The alignment keeps two shards off the same 64-byte block, so that workers locking different
    // shards do not slow each other down.
    struct alignas(64) Shard {
        explicit Shard(GcraLimiter limiter) : limiter(std::move(limiter)) {}
        runtime::Mutex lock;
        GcraLimiter limiter GUARDED_BY(lock);
    };

    State(std::uint32_t rate_per_second, std::uint32_t burst) {
        shards.reserve(shard_count);
        for (std::size_t i = 0; i < shard_count; ++i) {
            shards.push_back(std::make_unique<Shard>(GcraLimiter(rate_per_second, burst)));
        }
    }

    bool allow(const std::string& key, std::uint64_t now_ns) {
        // A key hashes to the same shard each time, so a single limiter sees all of its requests
        // and the limit does not depend on the number of shards.
        Shard& shard = *shards[std::hash<std::string_view>{}(key) % shards.size()];
        const runtime::MutexLock locked(shard.lock);
        return shard.limiter.allow(key, now_ns);
    }

    std::vector<std::unique_ptr<Shard>> shards;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

LoginRateLimit LoginRateLimit::create(std::uint32_t rate_per_second, std::uint32_t burst) {
    return LoginRateLimit(std::make_shared<State>(rate_per_second, burst));
}

http::Middleware LoginRateLimit::middleware() const {
    // The closure holds its own shared pointer, so the State lives on even when the LoginRateLimit
    // that made it is gone.
    return [state = state_](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        const auto elapsed = std::chrono::steady_clock::now() - state->created;
        const auto now_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        // Per client: an IPv6 peer by its /64, which one host may fill with addresses.
        const std::string key = request.peer_ip.empty() ? std::string("127.0.0.1") : base::client_of(request.peer_ip);
        if (!state->allow(key, now_ns)) {
            co_return plain_answer(429, rate_limit_refusal);
        }
        co_return co_await next(request);
    };
}

}  // namespace sentrel::middleware
