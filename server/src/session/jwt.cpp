/*
 * Issues signed session tokens and turns them back into claims. Issuing fills a claims record,
 * writes it as JSON and signs that text. Validation goes the other way, and its order matters: the
 * signature is verified first, and only the payload this yields is parsed and checked for expiry.
 * Failures come back as AuthError values.
 */
#include "session/jwt.hpp"

#include <algorithm>
#include <limits>

#include "sentrel_client/codec/json.hpp"
#include "session/session_time.hpp"

namespace sentrel::session {
namespace {

// Unsigned, so std::min can compare it with a lifetime of the same type.
constexpr std::uint64_t int64_limit = std::numeric_limits<std::int64_t>::max();

std::unexpected<AuthError> validation_failure(std::string_view cause) {
    return std::unexpected(AuthError::Unexpected("Failed to validate token: " + std::string(cause)));
}

}  // namespace

std::expected<std::string, AuthError> issue_token(std::string_view subject, AuthScheme auth_scheme,
                                                  std::string_view realm_id, std::vector<std::string> roles,
                                                  ExtraClaims extra_claims, const JwtTokenConfig& config,
                                                  std::uint64_t lifetime_seconds) {
    const std::int64_t now = unix_now();
    if (now < 0) {
        return std::unexpected(AuthError::Unexpected(
            "System time error when issuing token: the system clock is set before the Unix epoch"));
    }
    ClientClaims claims;
    claims.registered.sub = std::string(subject);
    // The lifetime is capped before the cast, since a larger value would turn negative: 2^64-1
    // would become -1 and the token would expire a second before it was issued. With now at 1000
    // and a lifetime of 3600, exp is 4600.
    claims.registered.exp =
        saturating_add(now, static_cast<std::int64_t>(std::min(lifetime_seconds, int64_limit)));
    claims.registered.iat = now;
    // An empty list leaves the roles field as the record's default.
    if (!roles.empty()) claims.authorization.roles = std::move(roles);
    claims.private_claims.auth_scheme = auth_scheme;
    claims.private_claims.realm_id = std::string(realm_id);
    claims.extra = std::move(extra_claims);

    auto token = crypto::sign_compact(sentrel_client::codec::write_json(claims), config.algorithm,
                                      config.encoding_key, config.key_id());
    if (!token) return std::unexpected(AuthError::Unexpected("Failed to issue token: " + token.error()));
    return std::move(*token);
}

std::expected<ClientClaims, AuthError> validate_token(std::string_view token, crypto::JwsAlgorithm algorithm,
                                                      std::span<const crypto::VerificationKey> keys,
                                                      std::int64_t now) {
    const crypto::JwsValidation validation{.algorithm = algorithm, .leeway_seconds = 1};
    // The algorithm is the one the caller passes in, not one this function reads out of the token.
    auto payload = crypto::verified_payload_text(token, keys, validation.algorithm);
    if (!payload) {
        // Callers can tell this case apart: a token no key verifies gives a Session error, while
        // the other failures here give Unexpected.
        if (payload.error().unverified) {
            return std::unexpected(AuthError::Session("No configured key verifies the token: " + payload.error().text));
        }
        return validation_failure(payload.error().text);
    }
    // Read straight into the record: every authenticated request validates its session's token.
    auto claims = sentrel_client::codec::read_json<ClientClaims>(*payload);
    if (!claims) return validation_failure(claims.error());
    // Expiry is judged at the caller's `now`, with one second of leeway.
    if (auto fresh = crypto::check_expiry(claims->registered.exp, validation, now); !fresh) {
        return validation_failure(fresh.error());
    }
    return std::move(*claims);
}

// Validates at the current system time; the overload above lets a caller fix the instant.
std::expected<ClientClaims, AuthError> validate_token(std::string_view token, crypto::JwsAlgorithm algorithm,
                                                      std::span<const crypto::VerificationKey> keys) {
    return validate_token(token, algorithm, keys, unix_now());
}

}  // namespace sentrel::session
