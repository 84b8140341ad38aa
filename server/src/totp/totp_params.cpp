/*
 * Maps algorithm names to TotpAlgorithm values and back, and builds a realm's parameters from such
 * a name. The spellings live in algorithm_name alone; algorithm_named compares its upper-cased
 * input with them, so the two directions agree.
 */
#include "totp/totp_params.hpp"

#include <array>
#include <string>

namespace sentrel::totp {

using sentrel_client::error::AuthError;

namespace {
// A new algorithm belongs here as well as in algorithm_name, or it could be printed but not found
// by name.
constexpr std::array<TotpAlgorithm, 3> algorithms{TotpAlgorithm::SHA1, TotpAlgorithm::SHA256, TotpAlgorithm::SHA512};

std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}
}  // namespace

std::string_view algorithm_name(TotpAlgorithm algorithm) {
    switch (algorithm) {
        case TotpAlgorithm::SHA1:
            return "SHA1";
        case TotpAlgorithm::SHA256:
            return "SHA256";
        case TotpAlgorithm::SHA512:
            return "SHA512";
    }
    // Reached only by a value cast from outside the enum.
    return "unknown";
}

std::optional<TotpAlgorithm> algorithm_named(std::string_view name) {
    const std::string upper = ascii_upper(name);
    for (TotpAlgorithm candidate : algorithms) {
        if (upper == algorithm_name(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<TotpParams, AuthError> TotpParams::from_realm_settings(std::string_view algorithm,
                                                                     std::uint64_t step) {
    // The step is taken as given; Totps::build is where 0 is refused.
    if (const auto named = algorithm_named(algorithm)) return TotpParams{*named, 6, 1, step};
    return std::unexpected(AuthError::Totp("Unknown TOTP algorithm '" + ascii_upper(algorithm) +
                                           "'; supported values: SHA1, SHA256, SHA512"));
}

}  // namespace sentrel::totp
