// The server under load on loopback, once per session store: who-am-i with a random stored
// session per request, against the version endpoint of the same process in the same run; login
// against the Argon2 bound of the `argon2` tool; resident memory at its peak and when idle.
//
// SENTREL_BENCH_SECONDS sets the length of each load (default 5 seconds); SENTREL_BENCH_ONLY
// keeps the stores whose name holds its text ("SQLite", "MySQL", "Redis", ...); SENTREL_BENCH_SMAPS
// names a directory that gets a copy of the idle server's /proc/PID/smaps for each store, to see
// which mappings hold the resident memory.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "load/argon2_bound.hpp"
#include "load/bench_inputs.hpp"
#include "load/load_generator.hpp"
#include "load/process_usage.hpp"
#include "load/session_seed.hpp"
#include "load/test_services.hpp"
#include "session/cookie.hpp"
#include "support/sentrel_process.hpp"

namespace {

using namespace sentrel;
using namespace sentrel::bench;
using config::DatabaseBackend;
using config::DatabaseParams;
namespace http = boost::beast::http;

constexpr std::size_t stored_sessions = 10'000;
constexpr const char* admin_password = "bench admin password";
// Long enough for the server to settle after the load: connections closed, buffers freed.
constexpr auto settle_time = std::chrono::seconds(3);

struct StoreSetup {
    std::string name;
    DatabaseParams credentials;
    std::optional<DatabaseParams> sessions;
};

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

std::string params_table(std::string_view name, const DatabaseParams& params) {
    return fmt::format("[{}]\nbackend = \"{}\"\nconnection_url = \"{}\"\n\n", name, backend_text(params.backend),
                       params.connection_url);
}

testing::SentrelConfig server_config(const StoreSetup& setup) {
    std::string tables = params_table("database_params", setup.credentials);
    if (setup.sessions) tables += params_table("sessions_store_params", *setup.sessions);
    return {.root_keys = "login_rate_limit_per_second = 1000000\nlogin_rate_limit_burst = 1000000\n",
            .tables = std::move(tables),
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
}

RequestMaker get(std::string target) {
    return [target = std::move(target)](std::mt19937_64&, BenchRequest& request) {
        request.method(http::verb::get);
        request.target(target);
    };
}

RequestMaker whoami_with_random_session(const std::vector<std::string>& cookies) {
    return [&cookies](std::mt19937_64& random, BenchRequest& request) {
        request.method(http::verb::get);
        request.target("/whoami?realm=_");
        const auto& cookie = cookies[std::uniform_int_distribution<std::size_t>(0, cookies.size() - 1)(random)];
        request.set(http::field::cookie, fmt::format("{}={}", session::SESSION_COOKIE_NAME, cookie));
    };
}

RequestMaker admin_login() {
    const std::string credentials =
        "Basic " + crypto::base64_encode(crypto::as_bytes(std::string("admin:") + admin_password));
    return [credentials](std::mt19937_64&, BenchRequest& request) {
        request.method(http::verb::post);
        request.target("/login?realm=_");
        request.set(http::field::authorization, credentials);
        request.set(http::field::content_type, "application/json");
        request.body() = "{}";
    };
}

// The mappings of the process, in a file of `directory` named after the store run.
void save_smaps(pid_t pid, const std::filesystem::path& directory, std::string name) {
    std::ranges::replace_if(name, [](unsigned char c) { return !std::isalnum(c); }, '-');
    // /proc files report no size, so they are read, not copied.
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    std::ofstream(directory / (name + ".smaps")) << smaps.rdbuf();
}

std::string megabytes(std::uint64_t kib) { return fmt::format("{:.1f} MB", static_cast<double>(kib) / 1024); }

// The load, with the server's processor time per answered request.
LoadResult measured_load(pid_t server, unsigned short port, const LoadShape& shape, const RequestMaker& make_request,
                         std::string_view what) {
    const double processor_before = processor_seconds(server);
    auto result = drive_load(port, shape, make_request);
    const double processor_used = processor_seconds(server) - processor_before;
    fmt::print("  {:<34} {:>10.0f}/s  ({} answered, {} refused; server {:.0f} us of processor time each)\n", what,
               result.per_second(), result.answered, result.refused,
               result.answered ? processor_used * 1e6 / static_cast<double>(result.answered) : 0.0);
    if (result.refused > 0) fmt::print("    first refusal: {}\n", result.first_refusal);
    std::fflush(stdout);
    if (result.answered == 0) throw std::runtime_error(fmt::format("{}: nothing was answered", what));
    return result;
}

struct StoreRun {
    double whoami_ratio = 0;
    std::optional<double> login_ratio;
    ResidentMemory memory_idle;
};

StoreRun run_store(const StoreSetup& setup, const session::JwtTokenConfig& keys, const LoadShape& shape,
                   std::optional<double> argon2_bound) {
    fmt::print("== {}\n", setup.name);
    std::fflush(stdout);
    testing::TempDir dir;
    testing::SentrelProcess server(dir, server_config(setup));
    if (!server.start()) throw std::runtime_error(setup.name + ": the server did not start: " + server.stderr_text());
    if (!server.wait_for_stdout("Starting the")) throw std::runtime_error(setup.name + ": the server did not listen");

    const auto cookies = seed_sessions(setup.sessions.value_or(setup.credentials), "_", keys, stored_sessions);
    StoreRun run;
    const auto version = measured_load(server.pid(), server.port(), shape, get("/public/version"), "GET /public/version");
    const auto whoami = measured_load(server.pid(), server.port(), shape, whoami_with_random_session(cookies),
                                      "GET /whoami?realm=_ (random session)");
    run.whoami_ratio = whoami.per_second() / version.per_second();
    fmt::print("  who-am-i / version                 {:>10.4f}\n", run.whoami_ratio);
    if (argon2_bound) {
        // One connection per core and a few more keep the hashing pool busy without queueing.
        const LoadShape logins{.threads = 2, .connections = 2 * std::thread::hardware_concurrency(),
                               .duration = 2 * shape.duration};
        const auto login = measured_load(server.pid(), server.port(), logins, admin_login(), "POST /login?realm=_");
        run.login_ratio = login.per_second() / *argon2_bound;
        fmt::print("  login / argon2 CLI ({:.1f}/s)       {:>10.3f}\n", *argon2_bound, *run.login_ratio);
    }
    const auto loaded = resident_memory(server.pid());
    std::this_thread::sleep_for(settle_time);
    run.memory_idle = resident_memory(server.pid());
    if (const char* smaps_dir = std::getenv("SENTREL_BENCH_SMAPS")) save_smaps(server.pid(), smaps_dir, setup.name);
    fmt::print("  RSS peak {}, after the load {}, idle {}\n", megabytes(run.memory_idle.peak_kib),
               megabytes(loaded.current_kib), megabytes(run.memory_idle.current_kib));
    server.stop(SIGTERM);
    return run;
}

}  // namespace

int main() try {
    const LoadShape shape{.threads = 4, .connections = 64, .duration = load_duration()};
    const auto keys = fixture_session_keys();
    TestServices services;
    const testing::TempDir sqlite_dir;
    const auto sqlite_file = "sqlite://" + (sqlite_dir.path() / "sentrel.db").string();
    const std::vector<StoreSetup> setups{
        {"built-in SQLite (file on disk)", store_at(DatabaseBackend::SQLite, sqlite_file), std::nullopt},
        {"PostgreSQL credentials and sessions", store_at(DatabaseBackend::PostgreSQL, services.postgres_url),
         std::nullopt},
        {"MySQL credentials and sessions", store_at(DatabaseBackend::MySQL, services.mysql_url), std::nullopt},
        {"PostgreSQL credentials, Redis sessions", store_at(DatabaseBackend::PostgreSQL, services.postgres_url),
         store_at(DatabaseBackend::Redis, services.redis_url)},
    };

    const double argon2_bound = argon2_hashes_per_second(2 * shape.duration);
    const char* only = std::getenv("SENTREL_BENCH_ONLY");
    for (std::size_t i = 0; i < setups.size(); ++i) {
        if (only && setups[i].name.find(only) == std::string::npos) continue;
        run_store(setups[i], keys, shape, i == 0 ? std::optional(argon2_bound) : std::nullopt);
    }
    return 0;
} catch (const std::exception& failure) {
    std::cerr << "load_bench: " << failure.what() << "\n";
    return 1;
}
