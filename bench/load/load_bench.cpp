// The server under load on loopback, once per session store, with the pool size of the built-in
// store and of the packaged configuration (5, and PostgreSQL with 10 too): who-am-i with a random
// stored session per request over a sweep of connection counts, against the version endpoint of
// the same process; login against the Argon2 bound of the `argon2` tool; resident memory at its
// peak and when idle; then the version endpoint against nginx answering the same, over HTTP/1.1,
// HTTP/2 and TLS. Every figure comes with the server's processor time per answer. The HTTP/1.1
// loads come from wrk (load/wrk_load.hpp), the others from h2load.
//
// The server runs on cores of its own and the load (with nginx's load, h2load, and the test
// services the bench starts) on the others, so that the figures are the server's. The whole table
// is taken with the server on 4 and on 8 cores (those the machine has); then the idle memory of a
// server on 4, 8 and 16 cores.
//
// SENTREL_BENCH_SECONDS sets the length of each load (default 5 seconds); SENTREL_BENCH_ONLY
// keeps the stores whose name holds its text ("SQLite", "MySQL", "Redis", ...; "nginx" for the
// comparison alone, "idle memory" for that alone); SENTREL_BENCH_CORES lists the server core
// counts of the table ("4,8" by default); SENTREL_BENCH_SMAPS names a directory that gets a copy
// of the idle server's /proc/PID/smaps for each store, to see which mappings hold the resident
// memory.
// BENCH_BASELINE names another build of the server (main's, say): every figure is then taken for
// it too, right after this build's, and their ratio printed.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "load/argon2_bound.hpp"
#include "load/bench_inputs.hpp"
#include "load/core_split.hpp"
#include "load/process_usage.hpp"
#include "load/reference_servers.hpp"
#include "load/session_seed.hpp"
#include "load/test_services.hpp"
#include "load/wrk_load.hpp"
#include "support/fixture_keys.hpp"
#include "support/sentrel_process.hpp"

namespace {

using namespace sentrel;
using namespace sentrel::bench;
using config::DatabaseBackend;
using config::DatabaseParams;

constexpr std::size_t stored_sessions = 10'000;
constexpr const char* admin_password = "bench admin password";
// Long enough for the server to settle after the load: connections closed, buffers freed.
constexpr auto settle_time = std::chrono::seconds(3);
// The pool size of the built-in store and of the packaged configuration.
constexpr unsigned packaged_pool_size = 5;
// Who-am-i at each step must reach this share of the best smaller step.
constexpr std::array sweep_connections{32u, 128u, 256u, 512u, 2048u};
constexpr double collapse_floor = 0.9;
// Where who-am-i is held to the version endpoint.
constexpr unsigned ratio_connections = 256;
constexpr double processor_ceiling = 3.0;
constexpr std::array ceiling_connections{64u, 256u};
// The server core count at which who-am-i / version is held to its target.
constexpr std::size_t judged_cores = 8;
// The server core counts of the table, and those whose idle memory is held to the ceiling.
constexpr std::array default_table_cores{4u, 8u};
constexpr std::array memory_cores{4u, 8u, 16u};
constexpr std::uint64_t idle_memory_ceiling_kib = 30 * 1024;

struct StoreSetup {
    std::string name;
    DatabaseParams credentials;
    std::optional<DatabaseParams> sessions;
    // Who-am-i / version at ratio_connections.
    double whoami_target;
    unsigned pool_size = packaged_pool_size;

    std::string titled() const { return fmt::format("{} (max_connections = {})", name, pool_size); }
};

// A build of the server under load.
struct Contender {
    std::string name;
    std::filesystem::path program;  // empty: this build
};

std::vector<Contender> contenders() {
    std::vector<Contender> all{{"this build", {}}};
    if (const char* baseline = std::getenv("BENCH_BASELINE"); baseline && *baseline) {
        if (!std::filesystem::exists(baseline)) throw std::runtime_error(fmt::format("BENCH_BASELINE {}: no such file", baseline));
        all.push_back({"baseline", baseline});
    }
    return all;
}

// Every target missed, for the summary.
std::vector<std::string> missed;

void judge(bool met, std::string what) {
    fmt::print("    {}: {}\n", what, met ? "met" : "MISSED");
    if (!met) missed.push_back(std::move(what));
}

std::string backend_text(DatabaseBackend backend) {
    switch (backend) {
        case DatabaseBackend::PostgreSQL: return "postgresql";
        case DatabaseBackend::MySQL: return "mysql";
        case DatabaseBackend::Redis: return "redis";
        case DatabaseBackend::SQLite: break;
    }
    return "sqlite";
}

DatabaseParams store_at(DatabaseBackend backend, std::string url) {
    DatabaseParams params;
    params.backend = backend;
    params.connection_url = std::move(url);
    return params;
}

std::string params_table(std::string_view name, const DatabaseParams& params, unsigned pool_size) {
    return fmt::format("[{}]\nbackend = \"{}\"\nconnection_url = \"{}\"\nmax_connections = {}\n\n", name,
                       backend_text(params.backend), params.connection_url, pool_size);
}

testing::SentrelConfig server_config(const StoreSetup& setup, const Contender& contender, std::string tables_after = {}) {
    std::string tables = params_table("database_params", setup.credentials, setup.pool_size);
    if (setup.sessions) tables += params_table("sessions_store_params", *setup.sessions, setup.pool_size);
    // The load comes from one address: the per-peer bound would cut it at 256 connections.
    return {.root_keys = "login_rate_limit_per_second = 1000000\nlogin_rate_limit_burst = 1000000\n"
                         "max_connections_per_peer = 0\n",
            .tables = std::move(tables) + tables_after,
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}},
            .program = contender.program};
}

// One server per contender, on the same store and the same cores.
struct Servers {
    std::vector<std::unique_ptr<testing::TempDir>> dirs;
    std::vector<std::unique_ptr<testing::SentrelProcess>> processes;

    Servers(const StoreSetup& setup, const std::vector<Contender>& all, const std::vector<int>& cores,
            const std::string& tables_after = {}) {
        const PinnedTo pinned(cores);
        for (const Contender& contender : all) {
            auto& dir = dirs.emplace_back(std::make_unique<testing::TempDir>());
            auto& server = processes.emplace_back(
                std::make_unique<testing::SentrelProcess>(*dir, server_config(setup, contender, tables_after)));
            const std::string who = setup.name + ", " + contender.name;
            if (!server->start()) throw std::runtime_error(who + ": the server did not start: " + server->stderr_text());
            if (!server->wait_for_stdout("Starting the")) throw std::runtime_error(who + ": the server did not listen");
        }
    }
    ~Servers() {
        for (auto& server : processes) server->stop(SIGTERM);
    }
};

LoadRequest get(std::string target) { return {.target = std::move(target)}; }

LoadRequest admin_login() {
    const std::string credentials =
        "Basic " + crypto::base64_encode(crypto::as_bytes(std::string("admin:") + admin_password));
    return {.method = "POST",
            .target = "/login?realm=_",
            .headers = {{"Authorization", credentials}, {"Content-Type", "application/json"}},
            .body = "{}"};
}

// The mappings of the process, in a file of `directory` named after the store run.
void save_smaps(pid_t pid, const std::filesystem::path& directory, std::string name) {
    std::ranges::replace_if(name, [](unsigned char c) { return !std::isalnum(c); }, '-');
    // /proc files report no size, so they are read, not copied.
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    std::ofstream(directory / (name + ".smaps")) << smaps.rdbuf();
}

std::string megabytes(std::uint64_t kib) { return fmt::format("{:.1f} MB", static_cast<double>(kib) / 1024); }

// Answers per second, the server's processor time per answer, and the share of the load's cores
// that the load kept busy.
struct Figure {
    double per_second = 0;
    double processor_us = 0;
    double load_busy = 0;
};

std::string shown(const Figure& figure) {
    return fmt::format("{:>9.0f}/s {:>5.0f} us {:>3.0f}%", figure.per_second, figure.processor_us,
                       figure.load_busy * 100);
}

// The load on one server; `processor_seconds_of` reads what the server (and its children) used.
Figure measured(pid_t server, unsigned short port, const LoadShape& shape, const LoadRequest& request,
                std::string_view what, double (*processor_seconds_of)(pid_t) = &processor_seconds) {
    const double processor_before = processor_seconds_of(server);
    auto result = drive_load(port, shape, request);
    const double processor_used = processor_seconds_of(server) - processor_before;
    if (result.refused > 0) fmt::print("    {} refused: {}\n", result.refused, result.refusals);
    if (result.answered == 0) throw std::runtime_error(fmt::format("{}: nothing was answered", what));
    return {result.per_second(), processor_used * 1e6 / static_cast<double>(result.answered), result.load_busy(shape)};
}

// The same load on each contender in turn, on one line: each figure, and this build's against
// the baseline's.
std::vector<Figure> measured_on_each(const Servers& servers, const LoadShape& shape, const LoadRequest& request,
                                     std::string_view what) {
    std::vector<Figure> figures;
    std::string line = fmt::format("  {:<44}", what);
    for (const auto& server : servers.processes) {
        figures.push_back(measured(server->pid(), server->port(), shape, request, what));
        line += "  " + shown(figures.back());
    }
    if (figures.size() > 1) line += fmt::format("  x{:.2f}", figures[0].per_second / figures[1].per_second);
    fmt::print("{}\n", line);
    std::fflush(stdout);
    return figures;
}

// One load thread per load core.
LoadShape load_on(const CoreSplit& split, unsigned connections, std::chrono::milliseconds duration) {
    const auto& cores = split.load_or_shared();
    return {.threads = static_cast<unsigned>(cores.size()), .connections = connections, .duration = duration,
            .cores = cores};
}

LoadShape with_connections(const LoadShape& shape, unsigned connections) {
    LoadShape changed = shape;
    changed.connections = connections;
    return changed;
}

// Each contender's column: answers per second, processor time per answer, load cores busy.
std::string columns_of(const std::vector<Contender>& all) {
    std::string line = fmt::format("  {:<44}", "");
    for (const Contender& contender : all) line += fmt::format("  {:>25}", contender.name + " (/s, us, load)");
    return line;
}

// Whether who-am-i held up as connections were added: each step against the best smaller one.
void judge_sweep(const StoreSetup& setup, const std::string& cores, const std::vector<std::vector<Figure>>& steps,
                 const std::vector<Contender>& all) {
    for (std::size_t c = 0; c < all.size(); ++c) {
        double best = 0;
        double worst_share = 1;
        unsigned worst_at = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const double rate = steps[i][c].per_second;
            if (i > 0 && rate / best < worst_share) {
                worst_share = rate / best;
                worst_at = sweep_connections[i];
            }
            best = std::max(best, rate);
        }
        const std::string lowest = worst_share < 1 ? fmt::format("lowest {:.2f} at {}", worst_share, worst_at)
                                                   : std::string("no step fell");
        const std::string what =
            fmt::format("no collapse (each step >= {} x the best smaller one; {})", collapse_floor, lowest);
        if (c == 0) {
            judge(worst_share >= collapse_floor, fmt::format("{}, {}: {}", setup.titled(), cores, what));
        } else {
            fmt::print("  {}: {}\n", all[c].name, what);
        }
    }
}

// The stored sessions of each store, seeded once for every run on it.
class SeededSessions {
public:
    explicit SeededSessions(session::JwtTokenConfig keys) : keys_(std::move(keys)) {}

    const std::vector<std::string>& of(const StoreSetup& setup) {
        const auto& params = setup.sessions.value_or(setup.credentials);
        auto& cookies = seeded_[params.connection_url];
        if (cookies.empty()) cookies = seed_sessions(params, "_", keys_, stored_sessions);
        return cookies;
    }

private:
    session::JwtTokenConfig keys_;
    std::map<std::string, std::vector<std::string>> seeded_;
};

void run_store(const StoreSetup& setup, const std::vector<Contender>& all, SeededSessions& sessions,
               const CoreSplit& split, const LoadShape& shape, std::optional<double> argon2_bound) {
    const std::string cores = fmt::format("{} server cores", split.server.size());
    fmt::print("== {}, {}\n", setup.titled(), cores);
    Servers servers(setup, all, split.server);
    const auto& cookies = sessions.of(setup);
    fmt::print("{}\n", columns_of(all));

    const auto version = measured_on_each(servers, with_connections(shape, ratio_connections), get("/public/version"),
                                          fmt::format("GET /public/version, {} connections", ratio_connections));
    std::vector<std::vector<Figure>> steps;
    std::optional<std::vector<Figure>> at_ratio;
    for (const unsigned connections : sweep_connections) {
        steps.push_back(measured_on_each(servers, with_connections(shape, connections), whoami_with_random_session(cookies),
                                         fmt::format("GET /whoami (random session), {} connections", connections)));
        if (connections == ratio_connections) at_ratio = steps.back();
    }
    for (std::size_t c = 0; c < all.size(); ++c) {
        const double ratio = (*at_ratio)[c].per_second / version[c].per_second;
        const double processor = (*at_ratio)[c].processor_us / version[c].processor_us;
        fmt::print("  {}: who-am-i / version {:.3f}; processor time per answer, who-am-i / version {:.2f}\n",
                   all[c].name, ratio, processor);
        if (c == 0 && split.server.size() == judged_cores) {
            judge(ratio >= setup.whoami_target,
                  fmt::format("{}, {}: who-am-i / version >= {:.2f} ({:.3f})", setup.titled(), cores,
                              setup.whoami_target, ratio));
            judge(processor <= processor_ceiling,
                  fmt::format("{}, {}: processor time who-am-i / version <= {} ({:.2f})", setup.titled(), cores,
                              processor_ceiling, processor));
        }
    }
    judge_sweep(setup, cores, steps, all);

    if (argon2_bound) {
        // One connection per core and a few more keep the hashing pool busy without queueing.
        LoadShape logins = load_on(split, 2 * static_cast<unsigned>(split.server.size()), 2 * shape.duration);
        logins.threads = 2;
        const auto login = measured_on_each(servers, logins, admin_login(), "POST /login");
        fmt::print("  login / argon2 CLI ({:.1f}/s): {:.3f}\n", *argon2_bound, login[0].per_second / *argon2_bound);
    }
    for (std::size_t c = 0; c < all.size(); ++c) {
        const pid_t pid = servers.processes[c]->pid();
        const auto loaded = resident_memory(pid);
        if (c == 0) std::this_thread::sleep_for(settle_time);
        const auto idle = resident_memory(pid);
        if (const char* smaps_dir = std::getenv("SENTREL_BENCH_SMAPS"); smaps_dir && c == 0) save_smaps(pid, smaps_dir, setup.name);
        fmt::print("  {}: RSS peak {}, after the load {}, idle {}\n", all[c].name, megabytes(idle.peak_kib),
                   megabytes(loaded.current_kib), megabytes(idle.current_kib));
    }
    std::fflush(stdout);
}

// The version endpoint against nginx answering the same, alternated: HTTP/1.1 keep-alive with
// this bench's load, then HTTP/2 and TLS with h2load.
void run_http_ceiling(const StoreSetup& setup, const std::vector<Contender>& all, const CoreSplit& split,
                      const LoadShape& shape) {
    const auto workers = static_cast<unsigned>(split.server.size());
    fmt::print("== HTTP ceiling, {} server cores: GET /public/version against nginx {} workers on the same cores, "
               "same body and headers\n",
               workers, workers);
    Servers plain(setup, all, split.server);
    const std::string tls_table = fmt::format("[tls_params]\nserver_private_key = \"{0}\"\nserver_certificate = \"{1}\"\nserver_ca_chain = \"{1}\"\n",
                                              testing::fixture_key_path("es256_private.pem"),
                                              testing::fixture_key_path("es256_certificate.pem"));
    Servers tls(setup, {all.front()}, split.server, tls_table);
    const auto nginx = [&] {
        const PinnedTo pinned(split.server);
        return std::make_unique<NginxReference>(workers, fetch_answer(plain.processes.front()->port(), "/public/version"));
    }();

    fmt::print("{}  {:>25}\n", columns_of(all), "nginx (/s, us, load)");
    for (const unsigned connections : ceiling_connections) {
        // Twice, alternated, so that a busy moment of the machine shows as a disagreement.
        for (int round = 1; round <= 2; ++round) {
            const auto load = with_connections(shape, connections);
            const std::string what = fmt::format("HTTP/1.1 keep-alive, {} connections ({})", connections, round);
            std::string line = fmt::format("  {:<44}", what);
            std::vector<Figure> figures;
            for (const auto& server : plain.processes) {
                figures.push_back(measured(server->pid(), server->port(), load, get("/public/version"), what));
                line += "  " + shown(figures.back());
            }
            const Figure reference = measured(nginx->pid(), nginx->port(), load, get("/public/version"), what,
                                              &processor_seconds_with_children);
            fmt::print("{}  {}  x{:.2f} of nginx\n", line, shown(reference), figures[0].per_second / reference.per_second);
            std::fflush(stdout);
            if (round == 2) {
                judge(figures[0].per_second >= reference.per_second,
                      fmt::format("{} server cores: version >= nginx at {} connections (second round, x{:.2f})",
                                  workers, connections, figures[0].per_second / reference.per_second));
            }
        }
    }
    const double seconds = std::chrono::duration<double>(shape.duration).count();
    struct H2Case {
        std::string what;
        bool tls;
        bool http1;
    };
    const std::vector<H2Case> cases{{"h2load HTTP/2 cleartext", false, false},
                                    {"h2load HTTP/1.1 over TLS", true, true},
                                    {"h2load HTTP/2 over TLS", true, false}};
    for (const H2Case& one : cases) {
        const std::string what = fmt::format("{}, {} connections", one.what, ratio_connections);
        const auto& server = one.tls ? *tls.processes.front() : *plain.processes.front();
        const std::string ours = fmt::format("{}://127.0.0.1:{}/public/version", one.tls ? "https" : "http", server.port());
        const unsigned short reference_port = one.tls ? nginx->tls_port() : nginx->h2c_port();
        const std::string theirs = fmt::format("{}://127.0.0.1:{}/public/version", one.tls ? "https" : "http", reference_port);
        const PinnedTo pinned(split.load);
        const auto threads = static_cast<unsigned>(split.load_or_shared().size());
        const auto mine = run_h2load(ours, ratio_connections, threads, seconds, one.http1);
        const auto reference = run_h2load(theirs, ratio_connections, threads, seconds, one.http1);
        if (!mine || !reference) continue;
        fmt::print("  {:<44}  {:>9.0f}/s ({} failed)  nginx {:>9.0f}/s ({} failed)  x{:.2f} of nginx\n", what,
                   mine->per_second, mine->failed, reference->per_second, reference->failed,
                   mine->per_second / reference->per_second);
        std::fflush(stdout);
    }
}

// Idle memory of a server on each of memory_cores that the machine has: at start, before any
// request, and once a short who-am-i load has reached every loop and the server settled.
void run_idle_memory(const StoreSetup& setup, const std::vector<Contender>& all, SeededSessions& sessions,
                     const LoadShape& shape) {
    fmt::print("== idle memory, {}\n", setup.titled());
    const auto& cookies = sessions.of(setup);
    const auto warm_up = std::max(std::chrono::milliseconds(1000), shape.duration / 5);
    for (const unsigned count : memory_cores) {
        if (count > bench_cores().size()) continue;
        const CoreSplit split = split_cores(bench_cores(), count);
        Servers servers(setup, all, split.server);
        std::this_thread::sleep_for(settle_time);
        std::vector<ResidentMemory> at_start;
        for (const auto& server : servers.processes) at_start.push_back(resident_memory(server->pid()));
        (void)measured_on_each(servers, load_on(split, ratio_connections, warm_up), whoami_with_random_session(cookies),
                               fmt::format("{} server cores: GET /whoami, {} connections", count, ratio_connections));
        std::this_thread::sleep_for(settle_time);
        for (std::size_t c = 0; c < all.size(); ++c) {
            const pid_t pid = servers.processes[c]->pid();
            const auto idle = resident_memory(pid);
            if (const char* smaps_dir = std::getenv("SENTREL_BENCH_SMAPS"); smaps_dir) {
                save_smaps(pid, smaps_dir, fmt::format("idle {} {} cores {}", setup.name, count, all[c].name));
            }
            fmt::print("    {}: RSS at start {}, idle after the load {}, peak {}\n", all[c].name,
                       megabytes(at_start[c].current_kib), megabytes(idle.current_kib), megabytes(idle.peak_kib));
            if (c == 0) {
                judge(idle.current_kib <= idle_memory_ceiling_kib,
                      fmt::format("{}, {} server cores: idle RSS <= {} ({})", setup.titled(), count,
                                  megabytes(idle_memory_ceiling_kib), megabytes(idle.current_kib)));
            }
        }
    }
    std::fflush(stdout);
}

// The server core counts of the table: SENTREL_BENCH_CORES ("4,8"), or those of
// default_table_cores that the machine has (all its cores when it has fewer than 4).
std::vector<unsigned> table_cores() {
    std::vector<unsigned> counts;
    if (const char* listed = std::getenv("SENTREL_BENCH_CORES"); listed && *listed) {
        for (std::string_view rest = listed; !rest.empty();) {
            const auto comma = std::min(rest.find(','), rest.size());
            counts.push_back(static_cast<unsigned>(std::stoul(std::string(rest.substr(0, comma)))));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
        return counts;
    }
    for (const unsigned count : default_table_cores) {
        if (count <= bench_cores().size()) counts.push_back(count);
    }
    if (counts.empty()) counts.push_back(static_cast<unsigned>(bench_cores().size()));
    return counts;
}

// The loads open thousands of connections, and the servers inherit the limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() try {
    raise_descriptor_limit();
    const auto duration = load_duration();
    const auto counts = table_cores();
    fmt::print("nproc {}, the bench may use {} cores, {:.1f} s per load\n", std::thread::hardware_concurrency(),
               bench_cores().size(), std::chrono::duration<double>(duration).count());
    const auto all = contenders();
    if (all.size() > 1) fmt::print("baseline: {}\n", all[1].program.string());
    SeededSessions sessions(fixture_session_keys());
    // The stores' servers run beside the load, off the cores of the largest server.
    const auto services = [&] {
        const PinnedTo pinned(split_cores(bench_cores(), std::ranges::max(counts)).load);
        return std::make_unique<TestServices>();
    }();
    const testing::TempDir sqlite_dir;
    const auto sqlite_file = "sqlite://" + (sqlite_dir.path() / "sentrel.db").string();
    const auto postgres = store_at(DatabaseBackend::PostgreSQL, services->postgres_url);
    const std::vector<StoreSetup> setups{
        {"built-in SQLite (file on disk)", store_at(DatabaseBackend::SQLite, sqlite_file), std::nullopt, 0.40},
        {"PostgreSQL credentials and sessions", postgres, std::nullopt, 0.25},
        {"PostgreSQL credentials and sessions", postgres, std::nullopt, 0.25, 10},
        {"MySQL credentials and sessions", store_at(DatabaseBackend::MySQL, services->mysql_url), std::nullopt, 0.25},
        {"PostgreSQL credentials, Redis sessions", postgres, store_at(DatabaseBackend::Redis, services->redis_url),
         0.30},
    };

    const char* only = std::getenv("SENTREL_BENCH_ONLY");
    const auto chosen = [&](std::string_view name) { return !only || name.find(only) != std::string_view::npos; };
    for (const unsigned count : counts) {
        const CoreSplit split = split_cores(bench_cores(), count);
        fmt::print("== {} server cores: {}\n", count, split.described());
        const LoadShape shape = load_on(split, 64, duration);
        const auto argon2_bound = [&]() -> std::optional<double> {
            if (!chosen(setups[0].name)) return std::nullopt;
            const PinnedTo pinned(split.server);
            return argon2_hashes_per_second(2 * duration, static_cast<unsigned>(split.server.size()));
        }();
        for (std::size_t i = 0; i < setups.size(); ++i) {
            if (chosen(setups[i].titled())) run_store(setups[i], all, sessions, split, shape, i == 0 ? argon2_bound : std::nullopt);
        }
        if (chosen("HTTP ceiling against nginx")) run_http_ceiling(setups[0], all, split, shape);
    }
    for (const StoreSetup& setup : setups) {
        if (setup.pool_size == packaged_pool_size && chosen(setup.titled() + ", idle memory")) {
            run_idle_memory(setup, all, sessions, {.duration = duration});
        }
    }

    fmt::print("== {}\n", missed.empty() ? "every target met" : fmt::format("{} targets missed:", missed.size()));
    for (const auto& one : missed) fmt::print("  {}\n", one);
    return 0;
} catch (const std::exception& failure) {
    std::cerr << "load_bench: " << failure.what() << "\n";
    return 1;
}
