#pragma once
// The process's metrics: what the request path, the stores, the key-set downloads and the
// stale-session collector count, and the scrape that writes them all. Every label value is one
// of a fixed set chosen here or at start-up, never a text from a request, so the number of
// series stays bounded whatever clients send. Counting takes no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/histograms.hpp"
#include "metrics/sharded_counters.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::metrics {

class MetricsWriter;

enum class Store : std::uint8_t { credentials, sessions };
enum class LoginScheme : std::uint8_t { username_password, jwt, approle, kubernetes, password_change, none };
enum class LoginResult : std::uint8_t { success, totp_required, refused, rate_limited, throttled, error };
enum class KeySetDownload : std::uint8_t { success, failed, invalid };

struct PoolCounts {
    std::size_t in_use = 0;
    std::size_t idle = 0;
};
// Reads a pool's counts; nothing once the pool is gone.
using PoolReader = std::function<std::optional<PoolCounts>()>;

// Requests by scope, method and status, and their durations by scope.
class RequestMetrics {
public:
    static constexpr std::size_t max_scopes = 32;

    RequestMetrics();

    // The slot of a scope label, added on first use; labels beyond max_scopes share "none".
    // Called while the applications are built, not per request.
    std::size_t scope_slot(std::string_view label);
    void record(std::size_t scope_slot, std::string_view method, unsigned status, std::chrono::nanoseconds elapsed);
    void write(MetricsWriter& out) const;

private:
    mutable runtime::Mutex labels_mutex_;
    std::vector<std::string> scope_labels_ GUARDED_BY(labels_mutex_);
    ShardedCounters requests_;
    DurationHistograms durations_;
};

class Registry {
public:
    Registry();

    RequestMetrics& requests() { return requests_; }
    void count_login(LoginScheme scheme, LoginResult result);
    // The store's backend label; its series show from then on.
    void set_store_backend(Store store, std::string_view backend);
    void observe_store(Store store, std::chrono::nanoseconds elapsed, bool failed);
    void add_pool(Store store, PoolReader reader);
    void count_key_set_download(KeySetDownload result);
    // Sessions that the stale-session collector deleted.
    void count_sessions_swept(std::uint64_t sessions);

    // Every metric, to `out`.
    void write(MetricsWriter& out) const;
    // The text exposition of every metric.
    std::string scrape() const;

private:
    void write_stores(MetricsWriter& out) const;
    void write_pools(MetricsWriter& out) const;

    RequestMetrics requests_;
    ShardedCounters logins_;
    ShardedCounters store_errors_;
    DurationHistograms store_durations_;
    ShardedCounters key_set_downloads_;
    ShardedCounters sessions_swept_;
    mutable runtime::Mutex stores_mutex_;
    std::string store_backends_[2] GUARDED_BY(stores_mutex_);
    std::vector<std::pair<Store, PoolReader>> pools_ GUARDED_BY(stores_mutex_);
};

// The one registry of the process.
Registry& registry();

}  // namespace sentrel::metrics
