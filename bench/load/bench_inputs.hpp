#pragma once
// What every load program starts from: the session keys of the test fixtures and the length of
// each load (SENTREL_BENCH_SECONDS, 5 s when unset).

#include <chrono>

#include "session/token_config.hpp"

namespace sentrel::bench {

// Throws std::runtime_error when the fixture keys cannot be read.
session::JwtTokenConfig fixture_session_keys();
std::chrono::milliseconds load_duration();

}  // namespace sentrel::bench
