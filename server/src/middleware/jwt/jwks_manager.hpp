#pragma once
// The per-realm cache of identity providers' key sets. A realm's key sets are downloaded on its
// first request, downloaded again when a token names a key id that none of them holds (at most
// once per refresh interval), and dropped by an hourly sweep a day after their last download.
// The lock is held only for look-ups, copies and updates, never across a download.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/ip_networks.hpp"
#include "config/proxy_params.hpp"
#include "crypto/jwk.hpp"
#include "middleware/jwt/key_set_reader.hpp"
#include "middleware/jwt/poisonable_lock.hpp"
#include "runtime/blocking_pool.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/params/jwt_params.hpp"

namespace sentrel::middleware::jwt {

using sentrel_client::error::AuthError;
using Clock = std::function<std::chrono::system_clock::time_point()>;
// Key sets by the URL they were downloaded from; URLs whose download failed are missing.
using KeySets = std::map<std::string, CachedKeySet>;

inline constexpr std::chrono::seconds JWKS_CACHE_CLEANUP_INTERVAL{3600};
inline constexpr std::chrono::seconds JWKS_RETENTION{86400};
inline constexpr std::int64_t default_refresh_interval_seconds = 60;

struct RealmJWKS {
    std::string realm_id;
    std::vector<std::string> jwks_uris;  // one per identity provider, in their order
    KeySets key_sets;
    std::optional<std::chrono::system_clock::time_point> last_refresh;
    std::optional<std::int64_t> smallest_refresh_interval_seconds;
    // Why each URL missing from key_sets failed at the last download.
    std::vector<std::string> download_failures;

    // True without a last download, else when the refresh interval has passed strictly.
    bool is_refresh_allowed(std::chrono::system_clock::time_point now) const;
};

class JwksManager : public std::enable_shared_from_this<JwksManager> {
public:
    // Starts the cleanup task on `executor`: a sweep at once, then one every
    // JWKS_CACHE_CLEANUP_INTERVAL, for as long as the executor runs. `clock` reads the time for
    // refresh and retention decisions.
    // Downloads run on `downloads`, which outlives the manager, and reach public addresses and
    // `allowed_networks`.
    static std::shared_ptr<JwksManager> create(runtime::BlockingPool& downloads,
                                               std::optional<config::ProxyParams> proxy_params,
                                               base::IpNetworks allowed_networks,
                                               boost::asio::any_io_executor executor, Clock clock = {});

    const std::optional<config::ProxyParams>& proxy_params() const { return proxy_params_; }
    const base::IpNetworks& allowed_networks() const { return allowed_networks_; }
    runtime::BlockingPool& downloads() const { return *downloads_; }

    std::expected<bool, AuthError> contains_realm(const std::string& realm_id) const;
    // Whether the realm is cached for the key-set URLs of exactly these providers: after a realm
    // changes its providers, the key sets of one it dropped must verify nothing more.
    std::expected<bool, AuthError> holds_key_sets_of(const std::string& realm_id,
                                                     const sentrel_client::params::JwtParams& params) const;
    // Downloads the key sets of every provider, then stores the realm, replacing any entry;
    // failed downloads are left out.
    boost::asio::awaitable<std::expected<void, AuthError>> upsert_realm(std::string realm_id,
                                                                        sentrel_client::params::JwtParams params);
    // The realm's key with that id, refreshing the realm's key sets once when none holds it and
    // a refresh is allowed. Nothing when the key id is still unknown.
    boost::asio::awaitable<std::expected<std::optional<CachedKey>, AuthError>> find_jwk(std::string realm_id,
                                                                                        std::string kid);
    struct Downloads {
        KeySets key_sets;
        std::vector<std::string> failures;  // one text per failed URL
    };
    // Downloads every URL of the realm concurrently; never fails (failures are logged and left out).
    boost::asio::awaitable<Downloads> fetch_all(std::string realm_id, std::vector<std::string> urls) const;
    std::expected<void, AuthError> set_jwks(const std::string& realm_id, KeySets key_sets,
                                            std::vector<std::string> download_failures = {});
    // Why the realm's last download left key sets out; empty when none failed.
    std::expected<std::vector<std::string>, AuthError> download_failures(const std::string& realm_id) const;
    std::expected<void, AuthError> remove_realm(const std::string& realm_id);
    std::expected<void, AuthError> remove_stale_entries();

private:
    JwksManager(runtime::BlockingPool& downloads, std::optional<config::ProxyParams> proxy_params,
                base::IpNetworks allowed_networks, Clock clock)
        : downloads_(&downloads), proxy_params_(std::move(proxy_params)), allowed_networks_(std::move(allowed_networks)),
          clock_(std::move(clock)) {}

    runtime::BlockingPool* downloads_;
    std::optional<config::ProxyParams> proxy_params_;
    base::IpNetworks allowed_networks_;
    Clock clock_;
    using Realms = std::map<std::string, RealmJWKS, std::less<>>;
    PoisonableLock<Realms> realms_;
};

// Downloads and reads one key set of the realm, keeping the elements that are valid JWKs.
boost::asio::awaitable<std::expected<std::pair<std::string, CachedKeySet>, AuthError>> parse_jwks(
    std::string realm_id, std::string url, const JwksManager& manager);

}  // namespace sentrel::middleware::jwt
