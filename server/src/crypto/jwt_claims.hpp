#pragma once
// The registered-claim checks of a verified token (RFC 7519): expiry and not-before with a
// leeway, issuer, audience and subject. Each caller states its own rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sentrel::crypto {

struct ClaimRules {
    std::int64_t leeway_seconds = 60;
    bool require_exp = false;  // without it a token lacking "exp" never expires
    bool check_nbf = false;
    bool require_sub = false;  // "sub" must then be a text
    // When set, a present "iss" (a text, or a list of texts) must name it.
    std::optional<std::string> issuer;
    bool require_iss = false;  // "iss" must be present, expected or not
    // When set, a present "aud" (a text, or a list of texts) must name one of them; an empty
    // set refuses every audience but an empty list.
    std::optional<std::vector<std::string>> audiences;
    bool require_aud = false;  // with `audiences` set, "aud" must be present
};

// Checks the claims object against the rules at the Unix second `now`; the error names the
// first failed check.
std::expected<void, std::string> check_claims(const nlohmann::json& claims, const ClaimRules& rules,
                                              std::int64_t now);

// The current Unix second.
std::int64_t unix_now();

}  // namespace sentrel::crypto
