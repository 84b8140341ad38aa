#pragma once
// A token signing configuration: the ES256 key pair of session tokens, or of certificate tokens.

#include <string>
#include <vector>

#include "crypto/jws.hpp"
#include "crypto/keys.hpp"

namespace sentrel::session {

struct JwtTokenConfig {
    crypto::EncodingKey encoding_key;
    // The pair's own public key first: its `kid`, the published key's, goes into every token
    // signed. Then the keys that signed earlier tokens and still verify them.
    std::vector<crypto::VerificationKey> verification_keys;
    crypto::JwsAlgorithm algorithm = crypto::JwsAlgorithm::ES256;

    const std::string& key_id() const { return verification_keys.front().kid(); }
};

}  // namespace sentrel::session
