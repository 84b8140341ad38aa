// What counting costs the request path: who-am-i on a server with its metrics listener against
// the same server without, alternating over several rounds so that the machine's drift falls
// on both alike. Reports each round's ratio and the ratio of the totals.

#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "load/bench_inputs.hpp"
#include "load/session_seed.hpp"
#include "load/wrk_load.hpp"
#include "support/sentrel_process.hpp"

namespace {

using namespace sentrel;
using namespace sentrel::bench;

constexpr std::size_t stored_sessions = 10'000;
constexpr int rounds = 3;

// A server on its own SQLite file, with or without the metrics listener, and its sessions.
struct Served {
    Served(const session::JwtTokenConfig& keys, bool with_metrics)
        : url("sqlite://" + (dir.path() / "sentrel.db").string()),
          process(dir, {.tables = "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"" + url + "\"\n\n" +
                                  (with_metrics ? fmt::format("[metrics]\nlisten = \"127.0.0.1:{}\"\n\n",
                                                              testing::free_loopback_port())
                                                : std::string()),
                        .log_level = "info"}) {
        if (!process.start()) throw std::runtime_error("the server did not start: " + process.stderr_text());
        config::DatabaseParams params;
        params.backend = config::DatabaseBackend::SQLite;
        params.connection_url = url;
        whoami = whoami_with_random_session(seed_sessions(params, "_", keys, stored_sessions));
    }

    double whoami_per_second(const LoadShape& shape) const {
        const auto result = drive_load(process.port(), shape, whoami);
        if (result.refused > 0) throw std::runtime_error("who-am-i refused: " + result.refusals);
        return result.per_second();
    }

    testing::TempDir dir;
    std::string url;
    testing::SentrelProcess process;
    LoadRequest whoami;
};

}  // namespace

int main() try {
    const LoadShape shape{.threads = 4, .connections = 64, .duration = load_duration()};
    const auto keys = fixture_session_keys();
    Served off(keys, false);
    Served on(keys, true);
    double total_off = 0, total_on = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double without = off.whoami_per_second(shape);
        const double with = on.whoami_per_second(shape);
        total_off += without;
        total_on += with;
        fmt::print("round {}: who-am-i {:>9.0f}/s without metrics, {:>9.0f}/s with: {:.4f}\n", round, without, with,
                   with / without);
        std::fflush(stdout);
    }
    fmt::print("who-am-i with metrics / without, over {} rounds: {:.4f}\n", rounds, total_on / total_off);
    off.process.stop(SIGTERM);
    on.process.stop(SIGTERM);
    return 0;
} catch (const std::exception& failure) {
    std::cerr << "metrics_bench: " << failure.what() << "\n";
    return 1;
}
