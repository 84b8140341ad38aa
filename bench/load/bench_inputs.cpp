#include "load/bench_inputs.hpp"

#include <cstdlib>
#include <string>

#include "support/fixture_keys.hpp"
#include "support/read_file.hpp"
#include "support/token_configs.hpp"

namespace sentrel::bench {

session::JwtTokenConfig fixture_session_keys() {
    return testing::token_config(testing::read_whole_file(testing::fixture_key_path("es256_private.pem")),
                                 testing::read_whole_file(testing::fixture_key_path("es256_public.pem")));
}

std::chrono::milliseconds load_duration() {
    const char* seconds = std::getenv("SENTREL_BENCH_SECONDS");
    return std::chrono::milliseconds(seconds ? static_cast<long>(std::stod(seconds) * 1000) : 5000);
}

}  // namespace sentrel::bench
