/*
 * Judges the claims of an already parsed token against the caller's rules and a given time,
 * without touching signatures or the clock. The checks run in a fixed order, subject, times,
 * issuer and audience, and the first failure is returned. Most rules separate a claim that is
 * absent, which a `require_` flag decides, from one that is present but wrong.
 */
#include "crypto/jwt_claims.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "crypto/failure.hpp"

namespace sentrel::crypto {
namespace {

// A numeric date as whole seconds; fractions are cut towards the past.
std::optional<double> numeric_date(const nlohmann::json& value) {
    // Negative and fractional numbers pass too, and the double keeps the fraction.
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// "iss" or "aud": one text, or a list whose texts count (other elements never match).
std::optional<std::vector<std::string>> names_of(const nlohmann::json& value) {
    // A single text becomes a list of one, so callers handle one shape. A list such as [1, 2]
    // gives an empty result, which is not the same as the null returned for a number or an object.
    if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& element : value) {
        if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return names;
}

bool names_any(const std::vector<std::string>& names, const std::vector<std::string>& accepted) {
    return std::ranges::any_of(names, [&](const std::string& name) {
        return std::ranges::find(accepted, name) != accepted.end();
    });
}

std::expected<void, std::string> check_time_claims(const nlohmann::json& claims, const ClaimRules& rules,
                                                   std::int64_t now) {
    const auto exp = claims.find("exp");
    if (exp == claims.end()) {
        if (rules.require_exp) return failure("missing required claim `exp`");
    } else {
        const auto expiry = numeric_date(*exp);
        // A present `exp` must be a number even when the rules do not require one.
        if (!expiry) return failure("claim `exp` is not a number");
        // Converting before subtracting avoids signed overflow. With `exp` 1000 and a leeway of
        // 60, second 1060 is accepted and 1061 refused.
        if (*expiry < static_cast<double>(now) - static_cast<double>(rules.leeway_seconds)) {
            return failure("token has expired");
        }
    }
    // With `check_nbf` off, even an `nbf` of the wrong type is ignored. With it on, an `nbf` of
    // 1000 and a leeway of 60 admit the token from second 940.
    if (const auto nbf = claims.find("nbf"); rules.check_nbf && nbf != claims.end()) {
        const auto not_before = numeric_date(*nbf);
        if (!not_before) return failure("claim `nbf` is not a number");
        if (*not_before > static_cast<double>(now) + static_cast<double>(rules.leeway_seconds)) {
            return failure("token is not valid yet");
        }
    }
    return {};
}

std::expected<void, std::string> check_issuer(const nlohmann::json& claims, const ClaimRules& rules) {
    const auto iss = claims.find("iss");
    // Presence is tested before the expected issuer, so `require_iss` works without one. An
    // expected issuer alone does not make the claim mandatory.
    if (iss == claims.end()) {
        if (rules.require_iss) return failure("token has no iss");
        return {};
    }
    if (!rules.issuer) return {};
    const auto names = names_of(*iss);
    if (!names || std::ranges::find(*names, *rules.issuer) == names->end()) return failure("invalid issuer");
    return {};
}

std::expected<void, std::string> check_audience(const nlohmann::json& claims, const ClaimRules& rules) {
    // Without configured audiences the claim is not looked at, and `require_aud` has no effect.
    if (!rules.audiences) return {};
    const auto aud = claims.find("aud");
    if (aud == claims.end()) {
        if (rules.require_aud) return failure("token has no aud");
        return {};
    }
    const auto names = names_of(*aud);
    if (!names) return failure("invalid audience");
    // The empty case looks at the claim itself, not at `names`: [1] also yields no names, yet it
    // is not an empty list and is refused.
    const bool accepted = rules.audiences->empty() ? aud->is_array() && aud->empty() : names_any(*names, *rules.audiences);
    if (!accepted) return failure("invalid audience");
    return {};
}

}  // namespace

std::expected<void, std::string> check_claims(const nlohmann::json& claims, const ClaimRules& rules,
                                              std::int64_t now) {
    if (!claims.is_object()) return failure("the claims are not a JSON object");
    if (rules.require_sub) {
        const auto sub = claims.find("sub");
        if (sub == claims.end()) return failure("missing required claim `sub`");
        if (!sub->is_string()) return failure("claim `sub` is not a string");
    }
    if (auto times = check_time_claims(claims, rules, now); !times) return times;
    if (auto issuer = check_issuer(claims, rules); !issuer) return issuer;
    return check_audience(claims, rules);
}

std::int64_t unix_now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace sentrel::crypto
