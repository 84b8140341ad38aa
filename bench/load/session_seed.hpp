#pragma once
// Stored sessions for the load: made through the session store itself, as a login makes them,
// so that the server under load finds them.

#include <cstddef>
#include <string>
#include <vector>

#include "config/database_params.hpp"
#include "session/token_config.hpp"

namespace sentrel::bench {

// Stores `count` sessions of distinct users of `realm_id`, with tokens signed by `tokens`, and
// returns their cookie values. Throws std::runtime_error on a failure.
std::vector<std::string> seed_sessions(const config::DatabaseParams& params, std::string_view realm_id,
                                       const session::JwtTokenConfig& tokens, std::size_t count);

}  // namespace sentrel::bench
