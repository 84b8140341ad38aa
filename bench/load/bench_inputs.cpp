#include "load/bench_inputs.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/fixture_keys.hpp"
#include "support/read_file.hpp"

namespace sentrel::bench {

session::JwtTokenConfig fixture_session_keys() {
    auto encoding = crypto::EncodingKey::from_ec_pem(testing::read_whole_file(testing::fixture_key_path("es256_private.pem")));
    auto decoding = crypto::DecodingKey::from_ec_pem(testing::read_whole_file(testing::fixture_key_path("es256_public.pem")));
    if (!encoding || !decoding) throw std::runtime_error("cannot read the session key pair of the test fixtures");
    return {.encoding_key = std::move(*encoding), .decoding_key = std::move(*decoding)};
}

std::chrono::milliseconds load_duration() {
    const char* seconds = std::getenv("SENTREL_BENCH_SECONDS");
    return std::chrono::milliseconds(seconds ? static_cast<long>(std::stod(seconds) * 1000) : 5000);
}

}  // namespace sentrel::bench
