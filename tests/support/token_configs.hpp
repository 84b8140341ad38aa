#pragma once
// Token configurations over key pairs given as PEM texts, with the `kid`s start-up gives them.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "session/published_key_sets.hpp"
#include "session/token_config.hpp"

namespace sentrel::testing {

inline crypto::VerificationKey verification_key(std::string_view public_pem) {
    auto published = session::published_key_from_pem(public_pem);
    auto key = crypto::DecodingKey::from_ec_pem(public_pem);
    if (!published || !key) throw std::runtime_error("not a P-256 public key PEM");
    return crypto::VerificationKey(crypto::JwsAlgorithm::ES256, published->kid, std::move(*key));
}

// Signs with `private_pem`; verifies with `public_pem`, then with each of `previous_public_pems`.
inline session::JwtTokenConfig token_config(std::string_view private_pem, std::string_view public_pem,
                                            const std::vector<std::string>& previous_public_pems = {}) {
    auto encoding_key = crypto::EncodingKey::from_ec_pem(private_pem);
    if (!encoding_key) throw std::runtime_error("not a P-256 private key PEM");
    std::vector<crypto::VerificationKey> keys{verification_key(public_pem)};
    for (const std::string& pem : previous_public_pems) keys.push_back(verification_key(pem));
    return session::JwtTokenConfig{.encoding_key = std::move(*encoding_key), .verification_keys = std::move(keys)};
}

}  // namespace sentrel::testing
