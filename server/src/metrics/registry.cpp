/*
 * Keeps the process's counters in flat arrays and turns them into labelled series when they are
 * written. Each counting call computes a slot from its label positions, and the matching write
 * function walks the same positions with the same formula, so the two must change together.
 * Registry::write is the single path out: scrape passes it a text writer, and other writers can be
 * passed in the same way. Mutexes guard just the scope labels, backend names and pool readers,
 * which writing copies or reads under the lock.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "metrics/exposition.hpp"
#include "metrics/process_stats.hpp"

namespace sentrel::metrics {
namespace {

// OTHER must stay last: method_slot leaves it out of the search and falls back to its position.
constexpr std::array<std::string_view, 8> method_labels{"GET",    "HEAD",    "POST",  "PUT",
                                                        "DELETE", "OPTIONS", "PATCH", "OTHER"};

// The status codes that have a series of their own; any other shows as "other".
constexpr std::array<unsigned, 44> known_codes{
    100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 307, 308, 400, 401, 402, 403, 404, 405,
    406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 421, 422, 426, 428, 429, 431, 500, 501, 502, 503};
// One slot more than the known codes, for "other".
constexpr std::size_t code_count = known_codes.size() + 1;
constexpr std::size_t method_count = method_labels.size();

// Table from status to slot, built at compile time so that a request costs one lookup. Entries
// start as the "other" slot, 44, and known codes overwrite theirs: 200 gives 2, 404 gives 20, 504
// stays 44.
constexpr auto code_slots = [] {
    std::array<std::uint8_t, 600> slots{};
    slots.fill(static_cast<std::uint8_t>(known_codes.size()));
    for (std::size_t i = 0; i < known_codes.size(); ++i) slots[known_codes[i]] = static_cast<std::uint8_t>(i);
    return slots;
}();

// A status of 600 or more lies outside the table and also counts as "other".
std::size_t code_slot(unsigned status) { return status < code_slots.size() ? code_slots[status] : known_codes.size(); }

std::string code_label(std::size_t slot) { return slot < known_codes.size() ? fmt::format("{}", known_codes[slot]) : "other"; }

std::size_t method_slot(std::string_view method) {
    // When none of the first seven matches, find returns the end of the searched range, which is
    // the position of OTHER. The match is case-sensitive, so "get" counts as OTHER.
    const auto found = std::ranges::find(method_labels.begin(), method_labels.end() - 1, method);
    return static_cast<std::size_t>(found - method_labels.begin());
}

// The order here and in the three arrays below must match the enumerators in the header, because
// index() uses an enumerator's value directly as the position. Reordering one side alone would put
// counts under wrong labels.
constexpr std::array<std::string_view, 6> scheme_labels{"username_password", "jwt", "approle", "kubernetes",
                                                      "password_change", "none"};
constexpr std::array<std::string_view, 6> result_labels{"success",      "totp_required", "refused",
                                                        "rate_limited", "throttled",     "error"};
constexpr std::array<std::string_view, 2> store_labels{"credentials", "sessions"};
constexpr std::array<std::string_view, 3> download_labels{"success", "failed", "invalid"};

template <class E>
std::size_t index(E value) {
    return static_cast<std::size_t>(value);
}

}  // namespace

// Counters are allocated for all 32 scopes up front, so adding a scope label later never resizes
// what other threads are counting in. "none" takes slot 0, the slot that scope_slot returns when
// the table is full.
RequestMetrics::RequestMetrics()
    : requests_(max_scopes * method_count * code_count), durations_(max_scopes) {
    scope_labels_.reserve(max_scopes);
    scope_labels_.emplace_back("none");
}

std::size_t RequestMetrics::scope_slot(std::string_view label) {
    const runtime::MutexLock guard(labels_mutex_);
    const auto found = std::ranges::find(scope_labels_, label);
    if (found != scope_labels_.end()) return static_cast<std::size_t>(found - scope_labels_.begin());
    if (scope_labels_.size() == max_scopes) return 0;
    scope_labels_.emplace_back(label);
    return scope_labels_.size() - 1;
}

// Scope 1, POST and 404 give (1 * 8 + 2) * 45 + 20 = 470. The scope must come from scope_slot, as
// the counters do no range check.
void RequestMetrics::record(std::size_t scope_slot, std::string_view method, unsigned status,
                            std::chrono::nanoseconds elapsed) {
    requests_.add((scope_slot * method_count + method_slot(method)) * code_count + code_slot(status));
    durations_.observe(scope_slot, elapsed);
}

void RequestMetrics::write(MetricsWriter& out) const {
    // Copying the labels keeps the lock short and gives both families below the same set of
    // scopes.
    std::vector<std::string> labels;
    {
        const runtime::MutexLock guard(labels_mutex_);
        labels = scope_labels_;
    }
    out.family("sentrel_http_requests_total", "counter", "HTTP requests answered, by scope, method and status code.");
    for (std::size_t scope = 0; scope < labels.size(); ++scope) {
        for (std::size_t method = 0; method < method_count; ++method) {
            for (std::size_t code = 0; code < code_count; ++code) {
                const std::uint64_t count = requests_.sum((scope * method_count + method) * code_count + code);
                // Combinations never counted are left out, as each scope alone has 8 * 45 = 360 of
                // them.
                if (count == 0) continue;
                const std::string status = code_label(code);
                out.sample("sentrel_http_requests_total",
                           {{"scope", labels[scope]}, {"method", method_labels[method]}, {"code", status}}, count);
            }
        }
    }
    out.family("sentrel_http_request_duration_seconds", "histogram", "Time from routing a request to its answer.");
    for (std::size_t scope = 0; scope < labels.size(); ++scope)
        out.histogram("sentrel_http_request_duration_seconds", {{"scope", labels[scope]}}, durations_.snapshot(scope));
}

Registry::Registry()
    : logins_(scheme_labels.size() * result_labels.size()),
      store_errors_(store_labels.size()),
      store_durations_(store_labels.size()),
      key_set_downloads_(download_labels.size()),
      sessions_swept_(1) {}

// For kubernetes and refused the slot is 3 * 6 + 2 = 20.
void Registry::count_login(LoginScheme scheme, LoginResult result) {
    logins_.add(index(scheme) * result_labels.size() + index(result));
}

void Registry::set_store_backend(Store store, std::string_view backend) {
    const runtime::MutexLock guard(stores_mutex_);
    store_backends_[index(store)] = backend;
}

// Failed operations are timed too, so the histogram's count covers successes and failures.
void Registry::observe_store(Store store, std::chrono::nanoseconds elapsed, bool failed) {
    store_durations_.observe(index(store), elapsed);
    if (failed) store_errors_.add(index(store));
}

void Registry::add_pool(Store store, PoolReader reader) {
    const runtime::MutexLock guard(stores_mutex_);
    pools_.emplace_back(store, std::move(reader));
}

void Registry::count_key_set_download(KeySetDownload result) { key_set_downloads_.add(index(result)); }

void Registry::count_sessions_swept(std::uint64_t sessions) { sessions_swept_.add(0, sessions); }

// A store without a backend name gets no series. What it observed before the name was set is still
// counted and shows once it is.
void Registry::write_stores(MetricsWriter& out) const {
    std::string backends[2];
    {
        const runtime::MutexLock guard(stores_mutex_);
        std::ranges::copy(store_backends_, backends);
    }
    out.family("sentrel_store_operation_duration_seconds", "histogram", "Duration of store operations.");
    for (std::size_t store = 0; store < store_labels.size(); ++store) {
        if (backends[store].empty()) continue;
        out.histogram("sentrel_store_operation_duration_seconds",
                      {{"store", store_labels[store]}, {"backend", backends[store]}}, store_durations_.snapshot(store));
    }
    out.family("sentrel_store_errors_total", "counter", "Store operations that failed in the store.");
    for (std::size_t store = 0; store < store_labels.size(); ++store) {
        if (backends[store].empty()) continue;
        out.sample("sentrel_store_errors_total", {{"store", store_labels[store]}, {"backend", backends[store]}},
                   store_errors_.sum(store));
    }
}

void Registry::write_pools(MetricsWriter& out) const {
    PoolCounts totals[2];
    // Kept apart from the totals so that a live pool with no connections shows zeros, while a
    // store whose pools are all gone shows nothing.
    bool present[2] = {false, false};
    {
        const runtime::MutexLock guard(stores_mutex_);
        // Readers run with stores_mutex_ held, so a reader must not call add_pool or
        // set_store_backend, which take the same mutex. Several pools of one store add up.
        for (const auto& [store, reader] : pools_) {
            const auto counts = reader();
            if (!counts) continue;
            present[index(store)] = true;
            totals[index(store)].in_use += counts->in_use;
            totals[index(store)].idle += counts->idle;
        }
    }
    out.family("sentrel_store_connections", "gauge", "Pooled store connections, in use and idle.");
    for (std::size_t store = 0; store < store_labels.size(); ++store) {
        if (!present[store]) continue;
        // The cast selects the integer overload even where size_t is a different type from
        // uint64_t and the call would be ambiguous.
        out.sample("sentrel_store_connections", {{"store", store_labels[store]}, {"state", "in_use"}},
                   static_cast<std::uint64_t>(totals[store].in_use));
        out.sample("sentrel_store_connections", {{"store", store_labels[store]}, {"state", "idle"}},
                   static_cast<std::uint64_t>(totals[store].idle));
    }
}

std::string Registry::scrape() const {
    Exposition out;
    write(out);
    return out.text();
}

// Each family is announced right before its own samples, which both the text format and the OTLP
// writer depend on. Login series are written even at zero, unlike request series.
void Registry::write(MetricsWriter& out) const {
    requests_.write(out);
    out.family("sentrel_logins_total", "counter", "Login attempts, by authentication scheme and result.");
    for (std::size_t scheme = 0; scheme < scheme_labels.size(); ++scheme) {
        for (std::size_t result = 0; result < result_labels.size(); ++result) {
            out.sample("sentrel_logins_total", {{"scheme", scheme_labels[scheme]}, {"result", result_labels[result]}},
                       logins_.sum(scheme * result_labels.size() + result));
        }
    }
    write_stores(out);
    write_pools(out);
    out.family("sentrel_key_set_downloads_total", "counter", "Identity-provider key-set downloads, by result.");
    for (std::size_t result = 0; result < download_labels.size(); ++result)
        out.sample("sentrel_key_set_downloads_total", {{"result", download_labels[result]}}, key_set_downloads_.sum(result));
    out.family("sentrel_sessions_swept_total", "counter", "Ended sessions deleted by the stale-session collector.");
    out.sample("sentrel_sessions_swept_total", {}, sessions_swept_.sum(0));
    write_process_metrics(out);
    out.family("sentrel_build_info", "gauge", "The running build; always 1.");
    // A plain 1 is an int and would be ambiguous between the uint64_t and double overloads.
    out.sample("sentrel_build_info", {{"version", SENTREL_VERSION}}, std::uint64_t{1});
}

// Built on the first call; the language makes that initialisation happen once even when threads
// race to it.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace sentrel::metrics
