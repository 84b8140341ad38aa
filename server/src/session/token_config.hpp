#pragma once
// A token signing configuration: the ES256 key pair of session tokens, or of certificate tokens.

#include "crypto/jws.hpp"
#include "crypto/keys.hpp"

namespace sentrel::session {

struct JwtTokenConfig {
    crypto::EncodingKey encoding_key;
    crypto::DecodingKey decoding_key;
    crypto::JwsAlgorithm algorithm = crypto::JwsAlgorithm::ES256;
};

}  // namespace sentrel::session
