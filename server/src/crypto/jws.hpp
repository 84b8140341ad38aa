#pragma once
// JWS compact tokens (header.payload.signature, Base64url without padding) signed with ES256:
// ECDSA P-256 over SHA-256, the signature as the raw 64 bytes r || s.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"

namespace sentrel::crypto {

enum class JwsAlgorithm : std::uint8_t { ES256 };

std::string_view algorithm_name(JwsAlgorithm algorithm);

// Signs the payload bytes as they are (the caller fixes the claims' member order). The header is
// exactly {"typ":"JWT","alg":"<algorithm>"}.
std::expected<std::string, std::string> sign_compact(std::string_view payload_json, JwsAlgorithm algorithm,
                                                     const EncodingKey& key);

struct JwsValidation {
    JwsAlgorithm algorithm = JwsAlgorithm::ES256;  // the only algorithm accepted in the header
    std::uint64_t leeway_seconds = 1;              // a token is accepted until exp + leeway
};

struct VerifiedPayload {
    std::string json;       // the decoded payload text
    nlohmann::json claims;  // the same payload, parsed: always an object holding an integer `exp`
};

// Checks, in order: the three segments, the header's `alg`, the signature, then that the payload
// is a JSON object whose required `exp` (whole seconds) is not older than `now` - leeway. `nbf`,
// `iss`, `aud` and `sub` are not examined. The error text describes the first failed check. A
// token whose exact bytes the key verified before skips the signature arithmetic, nothing else.
std::expected<VerifiedPayload, std::string> verify_compact(std::string_view token, const DecodingKey& key,
                                                           const JwsValidation& validation, std::int64_t now);

// The same against the system clock.
std::expected<VerifiedPayload, std::string> verify_compact(std::string_view token, const DecodingKey& key,
                                                           const JwsValidation& validation);

}  // namespace sentrel::crypto
