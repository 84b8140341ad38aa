#pragma once
// The reference for login throughput: how many Argon2id hashes per second the `argon2` command
// line tool computes on this machine with the server's costs, `parallel` processes at a time (one
// per core of the server).

#include <chrono>

namespace sentrel::bench {

// Hashes per second over `duration`; fails with std::runtime_error when the tool is missing.
double argon2_hashes_per_second(std::chrono::milliseconds duration, unsigned parallel);

}  // namespace sentrel::bench
