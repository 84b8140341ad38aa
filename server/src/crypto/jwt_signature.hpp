#pragma once
// Verification of JWS compact tokens from other issuers (RFC 7515, RFC 7518): every algorithm an
// identity provider may sign with, keys from JWKs, and the token header. The system's own ES256
// tokens are signed and checked by jws.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/jwk.hpp"

namespace sentrel::crypto {

enum class JwtAlgorithm : std::uint8_t {
    HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA,
};

std::string_view jwt_algorithm_name(JwtAlgorithm algorithm);

struct JwtHeader {
    JwtAlgorithm alg;
    std::optional<std::string> kid;
};

// The header of a token: the text before the second-to-last dot, Base64url-decoded, read as a
// JSON object whose "alg" names a known algorithm and whose "kid", when present, is a text. A
// header with "crit" is refused: it names extensions that this reader does not implement.
std::expected<JwtHeader, std::string> read_jwt_header(std::string_view token);

// A key whose "alg" names another algorithm than the token's: "key `{kid}` is for {alg}, not {algorithm}".
std::expected<void, std::string> check_key_algorithm(const Jwk& jwk, JwtAlgorithm algorithm);

// Checks the signature of a three-segment token under `algorithm` with `key`, whose type must
// suit the algorithm (RSA for RS* and PS*, EC on the algorithm's curve for ES*, Ed25519 for
// EdDSA, a symmetric key for HS*), and returns the decoded claims text. The header's own "alg"
// is not compared here: the caller chose `algorithm` from it.
std::expected<std::string, std::string> verify_jwt_signature(std::string_view token, JwtAlgorithm algorithm,
                                                             const JwkVerificationKey& key);

}  // namespace sentrel::crypto
