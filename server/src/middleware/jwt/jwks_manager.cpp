/*
 * Keeps the downloaded key sets of each realm in memory and finds keys in them by key id.
 * upsert_realm fills an entry, find_jwk reads it and downloads again when a key id is unknown and
 * the refresh interval has passed, and a background loop drops entries not refreshed within the
 * retention time. The map of realms is the shared state and is reached only through its read and
 * write calls; downloads run between those calls, so no lock is held while waiting for the
 * network. In each batch one parse_jwks coroutine runs per URL, and failures are kept beside the
 * keys.
 */
#include "middleware/jwt/jwks_manager.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/server_params.hpp"
#include "metrics/registry.hpp"
#include "middleware/jwt/http_fetch.hpp"
#include "middleware/jwt/key_set_reader.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/error/helpers.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::middleware::jwt {
namespace {

namespace log = vantor_logger;
constexpr std::string_view LOG_TARGET = "sentrel::middleware::jwt::jwks";

using sentrel_client::params::IdpParams;
using std::chrono::system_clock;
using sentrel_client::error::AuthResultHelper;

// Identity providers that hang would otherwise hold a download thread for ever.
constexpr FetchSettings idp_fetch_settings{
    .connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(10), .follow_redirects = true};

using FetchedKeySet = std::expected<std::pair<std::string, CachedKeySet>, AuthError>;

// Whole nanoseconds since the epoch, wide enough that adding any interval cannot overflow.
__int128 nanoseconds_of(system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Looks through the realm's key sets of all providers and returns a copy of the first match, so a
// key id used by two providers yields whichever set comes first in the map. The copy stays valid
// when the cache is changed afterwards.
std::optional<CachedKey> search(const KeySets& key_sets, const std::string& kid) {
    for (const auto& [url, key_set] : key_sets) {
        for (const auto& cached : key_set) {
            if (cached.jwk.kid() == kid) return cached;
        }
    }
    return std::nullopt;
}

// Rethrowing is the only way to look inside an exception_ptr; values not derived from
// std::exception get a fixed text.
std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

AuthError download_error(const FetchError& error, const std::string& url) {
    switch (error.stage) {
        case FetchError::Stage::Proxy:
            return AuthError::JWKS(fmt::format("failed to configure the HTTPS proxy for JWKS fetch: {})", error.text));
        case FetchError::Stage::ProxyAuthHeader:
            return AuthError::JWKS(fmt::format("failed to set custom HTTP auth header for JWKS fetch: {})", error.text));
        case FetchError::Stage::Client:
            return AuthError::Generic(fmt::format("failed to build HTTP client for JWKS fetch: {}", error.text));
        // Leaves the switch for the message below, the only one that names the URL.
        case FetchError::Stage::Transfer:
            break;
    }
    return AuthError::JWKS(fmt::format("failed to fetch JWKS from {}: {}", url, error.text));
}

// Sweeps at once and then after each interval. The shared pointer is held by value, so the manager
// lives at least as long as this loop. A failed sweep is only logged and the loop goes on.
boost::asio::awaitable<void> run_cleanup(std::shared_ptr<JwksManager> manager) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        if (auto swept = manager->remove_stale_entries(); !swept) {
            log::warn(LOG_TARGET, "new", {}, "Failed to remove stale JWKS entries: {}", swept.error().message());
        }
        timer.expires_after(JWKS_CACHE_CLEANUP_INTERVAL);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

bool RealmJWKS::is_refresh_allowed(system_clock::time_point now) const {
    // A realm that was never refreshed may be refreshed right away.
    if (!last_refresh) return true;
    const __int128 interval = smallest_refresh_interval_seconds.value_or(default_refresh_interval_seconds);
    // The comparison is strict: with a last refresh at second 100 and an interval of 30, second
    // 130 is still too early and anything later is allowed. In 64 bits, a large configured
    // interval times 1'000'000'000 could overflow.
    return nanoseconds_of(*last_refresh) + interval * 1'000'000'000 < nanoseconds_of(now);
}

// Starts the cleanup loop together with the manager. The loop has its own shared pointer, so
// dropping the returned one does not by itself destroy the manager.
std::shared_ptr<JwksManager> JwksManager::create(runtime::BlockingPool& downloads,
                                                 std::optional<config::ProxyParams> proxy_params,
                                                 base::IpNetworks allowed_networks,
                                                 boost::asio::any_io_executor executor, Clock clock) {
    // An empty clock falls back to the system time; the refresh interval and the retention time
    // are both measured with this clock.
    if (!clock) clock = [] { return system_clock::now(); };
    std::shared_ptr<JwksManager> manager(
        new JwksManager(downloads, std::move(proxy_params), std::move(allowed_networks), std::move(clock)));
    boost::asio::co_spawn(std::move(executor), run_cleanup(manager), boost::asio::detached);
    return manager;
}

std::expected<bool, AuthError> JwksManager::contains_realm(const std::string& realm_id) const {
    return AuthResultHelper::context(realms_.read([&](const Realms& realms) { return realms.contains(realm_id); }),
                                     "cannot lock JWKS cache for read");
}

// True only when the cached URLs equal the configured ones in number and order; the same URLs in
// another order count as different. A change of issuer or audience alone does not show here, as
// the cache holds nothing that depends on them. An unknown realm gives false.
std::expected<bool, AuthError> JwksManager::holds_key_sets_of(const std::string& realm_id,
                                                              const sentrel_client::params::JwtParams& params) const {
    return AuthResultHelper::context(realms_.read([&](const Realms& realms) {
                                         const auto found = realms.find(realm_id);
                                         return found != realms.end() &&
                                                std::ranges::equal(found->second.jwks_uris, params.idp_params,
                                                                   std::equal_to<>(), {}, &IdpParams::jwks_uri);
                                     }),
                                     "cannot lock JWKS cache for read");
}

// Downloads first and then replaces the realm's whole entry in one write, so readers see either
// the old entry or the new one. Failed downloads do not make this fail: the entry is stored with
// the key sets that arrived and the texts of the failures.
boost::asio::awaitable<std::expected<void, AuthError>> JwksManager::upsert_realm(
    std::string realm_id, sentrel_client::params::JwtParams params) {
    std::vector<std::string> uris;
    uris.reserve(params.idp_params.size());
    for (const auto& idp : params.idp_params) uris.push_back(idp.jwks_uri);
    // fetch_all takes its own copy of the URLs, so they can be moved into the entry below.
    Downloads downloaded = co_await fetch_all(realm_id, uris);
    auto stored = realms_.write([&](Realms& realms) {
        // Has to be read before the insertion, after which the realm is always present.
        const bool known = realms.contains(realm_id);
        realms.insert_or_assign(realm_id, RealmJWKS{.realm_id = realm_id,
                                                     .jwks_uris = std::move(uris),
                                                     .key_sets = std::move(downloaded.key_sets),
                                                     .last_refresh = clock_(),
                                                     .smallest_refresh_interval_seconds =
                                                         params.smallest_refresh_interval_seconds,
                                                     .download_failures = std::move(downloaded.failures)});
        log::info(LOG_TARGET, "upsert_realm", {}, "{} realm `{}` in JWKS manager", known ? "Updated" : "Added",
                  realm_id);
    });
    co_return AuthResultHelper::context(std::move(stored), "cannot lock JWKS for write");
}

// Gives the key, an empty result when the realm does not have it, or an error when the realm is
// unknown or the cache cannot be used. A cached key is returned without any download, and at most
// one refresh is made per call.
boost::asio::awaitable<std::expected<std::optional<CachedKey>, AuthError>> JwksManager::find_jwk(
    std::string realm_id, std::string kid) {
    // The entry is copied out under the read lock, because a reference into the map could dangle
    // once the coroutine suspends for the downloads.
    auto copy_realm = [&](const Realms& realms) -> std::optional<RealmJWKS> {
        const auto found = realms.find(realm_id);
        if (found == realms.end()) return std::nullopt;
        return found->second;
    };
    CO_ASSIGN_OR_RETURN(const std::optional<RealmJWKS> copied,
                        AuthResultHelper::context(realms_.read(copy_realm), "cannot lock JWKS cache for read"));
    if (!copied) co_return std::unexpected(AuthError::JWKS(fmt::format("Realm `{}` not found", realm_id)));
    const RealmJWKS& realm = *copied;
    if (auto found = search(realm.key_sets, kid)) co_return found;
    // Limits how often unknown key ids can cause downloads; inside the interval the answer is
    // simply that there is no such key.
    if (!realm.is_refresh_allowed(clock_())) co_return std::nullopt;

    log::debug(LOG_TARGET, "find_jwk", {}, "JWK with kid `{}` not found in realm `{}`; attempting refresh.", kid,
               realm_id);
    Downloads refreshed = co_await fetch_all(realm_id, realm.jwks_uris);
    log::info(LOG_TARGET, "find_jwk", {}, "Refresh of JWKS for realm `{}` completed.", realm_id);
    // The search has to come before the next statement, which moves the key sets into the cache.
    auto found = search(refreshed.key_sets, kid);
    // If the realm was removed during the downloads, storing fails and that error is returned,
    // even when the key was found.
    CO_RETURN_IF_ERROR(set_jwks(realm_id, std::move(refreshed.key_sets), std::move(refreshed.failures)));
    co_return found;
}

// Runs the downloads for all URLs at the same time and waits until each has ended, so it takes
// about as long as the slowest. It returns no error of its own: each URL ends up either as a key
// set or as a text in the failures.
boost::asio::awaitable<JwksManager::Downloads> JwksManager::fetch_all(std::string realm_id,
                                                                      std::vector<std::string> urls) const {
    auto executor = co_await boost::asio::this_coro::executor;
    using Download = decltype(boost::asio::co_spawn(executor, parse_jwks(std::string(), std::string(), *this),
                                                    boost::asio::deferred));
    std::vector<Download> downloads;
    downloads.reserve(urls.size());
    for (const auto& url : urls) {
        // A deferred operation does not start here; the parallel group launches them all when it
        // is awaited.
        downloads.push_back(boost::asio::co_spawn(executor, parse_jwks(realm_id, url, *this), boost::asio::deferred));
    }
    Downloads downloaded;
    if (downloads.empty()) co_return downloaded;
    // `order` tells in which order the downloads finished. The other two vectors follow the order
    // of `urls`, so index i means the same download in all three.
    auto [order, failures, results] = co_await boost::asio::experimental::make_parallel_group(std::move(downloads))
                                          .async_wait(boost::asio::experimental::wait_for_all(),
                                                      boost::asio::use_awaitable);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // One provider's failure, however it happens, must not cost the others their key sets.
        if (failures[i]) {
            // An exception is rewritten as an ordinary error, so the branch below logs and records
            // both kinds alike.
            results[i] = std::unexpected(
                AuthError::JWKS(fmt::format("failed to fetch JWKS from {}: {}", urls[i], exception_text(failures[i]))));
        }
        if (!results[i]) {
            log::warn(LOG_TARGET, "fetch_all", {}, "{}", results[i].error().message());
            downloaded.failures.push_back(results[i].error().message());
            continue;
        }
        // The URL is the key, so two providers that share one URL share a single entry, and the
        // later result replaces the earlier.
        downloaded.key_sets.insert_or_assign(std::move(results[i]->first), std::move(results[i]->second));
    }
    co_return downloaded;
}

std::expected<std::vector<std::string>, AuthError> JwksManager::download_failures(const std::string& realm_id) const {
    return AuthResultHelper::context(realms_.read([&](const Realms& realms) {
                                         const auto found = realms.find(realm_id);
                                         // An unknown realm gives an empty list, the same as a
                                         // realm whose downloads all succeeded.
                                         return found == realms.end() ? std::vector<std::string>{}
                                                                       : found->second.download_failures;
                                     }),
                                     "cannot lock JWKS cache for read");
}

// Replaces the key sets and failures of a realm that is already cached and never creates one, so a
// refresh that ends after the realm's removal does not bring it back. The outer result of the
// write tells whether the cache could be locked, the inner one whether the realm was there.
std::expected<void, AuthError> JwksManager::set_jwks(const std::string& realm_id, KeySets key_sets,
                                                     std::vector<std::string> download_failures) {
    auto stored = realms_.write([&](Realms& realms) -> std::expected<void, AuthError> {
        const auto found = realms.find(realm_id);
        if (found == realms.end()) {
            return std::unexpected(
                AuthError::JWKS(fmt::format("Realm `{}`, is not configured for JWKS refresh", realm_id)));
        }
        found->second.key_sets = std::move(key_sets);
        found->second.download_failures = std::move(download_failures);
        // Set even when downloads failed, so a provider that is down is not asked again before the
        // interval has passed.
        found->second.last_refresh = clock_();
        return {};
    });
    if (!stored) {
        return std::unexpected(
            AuthError::Generic(fmt::format("cannot lock JWKS for write. Error: \"{}\"", stored.error())));
    }
    return *stored;
}

// Removing an unknown realm is an error for the caller. As in set_jwks, that error is the inner
// result and a failed lock the outer one.
std::expected<void, AuthError> JwksManager::remove_realm(const std::string& realm_id) {
    auto removed = realms_.write([&](Realms& realms) -> std::expected<void, AuthError> {
        if (realms.erase(realm_id) == 0) {
            return std::unexpected(AuthError::JWKS(fmt::format("Realm `{}` not found", realm_id)));
        }
        log::info(LOG_TARGET, "remove_realm", {}, "Removed realm `{}` from JWKS manager", realm_id);
        return {};
    });
    ASSIGN_OR_RETURN(auto outcome, AuthResultHelper::context(std::move(removed), "cannot lock JWKS for write"));
    return outcome;
}

// Works in two steps: the ids are collected under a read lock, then each realm is removed under a
// write lock of its own. Erasing during the iteration would need the write lock for the whole scan
// and would invalidate the iterator in use.
std::expected<void, AuthError> JwksManager::remove_stale_entries() {
    const auto now = clock_();
    auto stale_ids = [&](const Realms& realms) {
        std::vector<std::string> ids;
        for (const auto& [id, realm] : realms) {
            // An entry without a refresh time has no age and is kept. Age counts from the last
            // refresh, not from the last use of a key.
            if (realm.last_refresh && *realm.last_refresh + JWKS_RETENTION < now) ids.push_back(id);
        }
        return ids;
    };
    ASSIGN_OR_RETURN(const auto stale,
                     AuthResultHelper::context(realms_.read(stale_ids), "cannot lock JWKS cache for read"));
    for (const auto& id : stale) {
        log::debug(LOG_TARGET, "remove_stale_entries", {}, "Removing stale JWKS realm `{}` due to retention policy.",
                   id);
        (void)remove_realm(id);  // a realm removed meanwhile is not a failure of the sweep
    }
    return {};
}

// Downloads and reads the key set of one URL and returns it paired with that URL, which fetch_all
// uses as the map key. The manager is held by reference only and must outlive the download. Each
// completed attempt is counted once, as failed, invalid or success.
boost::asio::awaitable<FetchedKeySet> parse_jwks(std::string realm_id, std::string url, const JwksManager& manager) {
    log::debug(LOG_TARGET, "parse_jwks", {}, "fetching {}", url);
    // Starts from a copy of the shared constants and adds what belongs to this manager; the pool
    // must be set before fetch_url uses it.
    FetchSettings settings = idp_fetch_settings;
    settings.pool = &manager.downloads();
    settings.allowed_networks = &manager.allowed_networks();
    if (const auto& proxy = manager.proxy_params()) {
        log::debug(LOG_TARGET, "parse_jwks", {}, "Configuring JWKS fetch via proxy: {}",
                   config::debug_form(*proxy));
        // Points into the manager and copies nothing, which holds because the manager outlives
        // this coroutine.
        settings.proxy = &*proxy;
    }
    auto fetched = co_await fetch_url(url, settings);
    if (!fetched) {
        metrics::registry().count_key_set_download(metrics::KeySetDownload::failed);
        co_return std::unexpected(download_error(fetched.error(), url));
    }
    // The body is read before the status is looked at. A 404 with an HTML page is reported by its
    // status and counted as failed, the same page with a 200 gives the reader's error and counts
    // as invalid, and a valid key set sent with a 500 is used.
    auto read = read_key_set(realm_id, url, fetched->body);
    // A key set is used whatever the status; what is no key set is the answer's failure.
    if (!read && (fetched->status < 200 || fetched->status > 299)) {
        metrics::registry().count_key_set_download(metrics::KeySetDownload::failed);
        co_return std::unexpected(AuthError::JWKS(
            fmt::format("failed to fetch JWKS from {}: the server answered HTTP status {}", url, fetched->status)));
    }
    metrics::registry().count_key_set_download(read ? metrics::KeySetDownload::success
                                                    : metrics::KeySetDownload::invalid);
    CO_ASSIGN_OR_RETURN(CachedKeySet keys, std::move(read));
    log::info(LOG_TARGET, "parse_jwks", {}, "Successfully fetched JWKS from {}", url);
    co_return std::pair{std::move(url), std::move(keys)};
}

}  // namespace sentrel::middleware::jwt
