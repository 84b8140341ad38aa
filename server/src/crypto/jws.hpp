#pragma once
// JWS compact tokens (header.payload.signature, Base64url without padding) signed with ES256:
// ECDSA P-256 over SHA-256, the signature as the raw 64 bytes r || s.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"

namespace sentrel::crypto {

enum class JwsAlgorithm : std::uint8_t { ES256 };

std::string_view algorithm_name(JwsAlgorithm algorithm);

// The Base64url header of the system's tokens: {"typ":"JWT","alg":"<algorithm>","kid":"<kid>"}, or
// without `kid` when it is empty, as tokens were written before they named their key.
std::string encoded_header(JwsAlgorithm algorithm, std::string_view kid);

// Signs the payload bytes as they are (the caller fixes the claims' member order) under the
// header encoded_header(algorithm, kid) writes.
std::expected<std::string, std::string> sign_compact(std::string_view payload_json, JwsAlgorithm algorithm,
                                                     const EncodingKey& key, std::string_view kid = {});

struct JwsValidation {
    JwsAlgorithm algorithm = JwsAlgorithm::ES256;  // the only algorithm accepted in the header
    std::uint64_t leeway_seconds = 1;              // a token is accepted until exp + leeway
};

// The expiry rule of verify_compact, for callers that read the claims themselves: `exp` (whole
// seconds, wide enough for any claim read) is required and must not be older than `now` - leeway.
std::expected<void, std::string> check_expiry(std::optional<__int128> exp, const JwsValidation& validation,
                                              std::int64_t now);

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

// A key that verifies the system's own tokens, and the `kid` those tokens carry.
class VerificationKey {
public:
    VerificationKey(JwsAlgorithm algorithm, std::string kid, DecodingKey key);

    const std::string& kid() const { return kid_; }
    const DecodingKey& key() const { return key_; }
    // What sign_compact writes for this kid: a token matching it byte for byte names this key
    // without its header being parsed.
    const std::string& encoded_header() const { return encoded_header_; }

private:
    std::string kid_;
    DecodingKey key_;
    std::string encoded_header_;
};

struct JwsRefusal {
    // No key verifies the signature, or the header names a key not among them: the token may be
    // sound, signed by a key this process does not hold.
    bool unverified = false;
    std::string text;
};

// The decoded payload of a token that `keys` verify: its segments, its header's `alg` and its
// signature are checked as verify_compact checks them, under the key the header's `kid` names (a
// token without `kid` is tried with each key in turn); its claims are left to the caller, who
// reads them once, into its own record, and judges `exp` there.
std::expected<std::string, JwsRefusal> verified_payload_text(std::string_view token,
                                                             std::span<const VerificationKey> keys,
                                                             JwsAlgorithm algorithm);

}  // namespace sentrel::crypto
