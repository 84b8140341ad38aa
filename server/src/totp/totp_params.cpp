#include "totp/totp_params.hpp"

#include <array>
#include <string>

namespace sentrel::totp {

using sentrel_client::error::AuthError;

namespace {
constexpr std::array<TotpAlgorithm, 3> algorithms{TotpAlgorithm::SHA1, TotpAlgorithm::SHA256, TotpAlgorithm::SHA512};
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
    return "unknown";
}

std::expected<TotpParams, AuthError> TotpParams::from_realm_settings(std::string_view algorithm,
                                                                     std::uint64_t step) {
    std::string upper(algorithm);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (TotpAlgorithm candidate : algorithms) {
        if (upper == algorithm_name(candidate)) return TotpParams{candidate, 6, 1, step};
    }
    return std::unexpected(
        AuthError::Totp("Unknown TOTP algorithm '" + upper + "'; supported values: SHA1, SHA256, SHA512"));
}

}  // namespace sentrel::totp
