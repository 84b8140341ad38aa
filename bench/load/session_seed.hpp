#pragma once
// Stored sessions for the load: made through the session store itself, as a login makes them,
// so that the server under load finds them.

#include <cstddef>
#include <string>
#include <vector>

#include "config/database_params.hpp"
#include "load/wrk_load.hpp"
#include "session/token_config.hpp"

namespace sentrel::bench {

// Stores `count` sessions of distinct users of `realm_id`, with tokens signed by `tokens`, and
// returns their cookie values. Throws std::runtime_error on a failure.
std::vector<std::string> seed_sessions(const config::DatabaseParams& params, std::string_view realm_id,
                                       const session::JwtTokenConfig& tokens, std::size_t count);

// GET /whoami in realm "_", each request with one of `cookie_values` as its session cookie.
LoadRequest whoami_with_random_session(const std::vector<std::string>& cookie_values);

}  // namespace sentrel::bench
