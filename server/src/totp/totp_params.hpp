#pragma once
// Parameters of a TOTP generator.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::totp {

enum class TotpAlgorithm : std::uint8_t { SHA1 = 0, SHA256 = 1, SHA512 = 2 };

std::string_view algorithm_name(TotpAlgorithm algorithm);
// The algorithm of that name, ASCII case ignored ("sha256" is SHA256, "SHA-256" none).
std::optional<TotpAlgorithm> algorithm_named(std::string_view name);

struct TotpParams {
    TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
    std::uint32_t digits = 6;  // length of a code in decimal digits
    std::uint8_t skew = 1;     // steps accepted on each side of the current one
    std::uint64_t step = 30;   // seconds

    // From a realm's settings: the algorithm name (ASCII case ignored) and the step; a realm's
    // generators always have 6 digits and skew 1.
    static std::expected<TotpParams, sentrel_client::error::AuthError> from_realm_settings(
        std::string_view algorithm, std::uint64_t step);

    friend bool operator==(const TotpParams&, const TotpParams&) = default;
};

}  // namespace sentrel::totp
