#include "load/argon2_bound.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sentrel::bench {
namespace {

// The server's costs: m = 64 MiB (2^16 KiB), t = 3, p = 4.
constexpr const char* hash_once = "printf 'bench password' | argon2 benchsaltbenchsalt -id -t 3 -m 16 -p 4 -r >/dev/null";

bool run_shell(const char* command) { return std::system(command) == 0; }

}  // namespace

double argon2_hashes_per_second(std::chrono::milliseconds duration, unsigned parallel) {
    if (!run_shell(hash_once)) throw std::runtime_error("the `argon2` command line tool failed (is it installed?)");
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto until = started + duration;
    std::atomic<unsigned> hashes = 0;
    {
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < std::max(1u, parallel); ++i) {
            workers.emplace_back([&] {
                while (Clock::now() < until && run_shell(hash_once)) ++hashes;
            });
        }
    }
    return hashes / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace sentrel::bench
