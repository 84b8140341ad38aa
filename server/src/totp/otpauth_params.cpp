/*
 * Reads the code parameters out of an otpauth URL's query in one left-to-right scan, with no
 * percent-decoding. Each pair is cut off the front, matched against three known keys, then
 * converted and range-checked before it goes into a TotpParams that starts from the defaults.
 * Three flags record the keys met: they catch a repeat and, at the end, tell a URL that names
 * nothing from one that spells out the defaults. The first repeat or bad value ends the scan with
 * an error.
 */
#include "totp/otpauth_params.hpp"

#include <charconv>

#include <fmt/format.h>

namespace sentrel::totp {
namespace {

using sentrel_client::error::AuthError;

// RFC 4226 asks for at least 6 digits; a 31-bit number has at most 10.
constexpr std::uint32_t fewest_digits = 6;
constexpr std::uint32_t most_digits = 10;

// The value is quoted in the message, so the secret must not be passed here.
std::unexpected<AuthError> refused(std::string_view key, std::string_view value, std::string_view expected) {
    return std::unexpected(
        AuthError::Totp(fmt::format("the stored otpauth URL's {} '{}' is not {}", key, value, expected)));
}

// The text must be a number from end to end: "30s", "+30", "-1" and "" all give nothing, and so
// does a number too large for Number, which does not wrap.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

std::expected<std::optional<TotpParams>, AuthError> otpauth_url_params(std::string_view url) {
    const auto query_start = url.find('?');
    if (query_start == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(query_start + 1);
    query = query.substr(0, query.find('#'));

    TotpParams params;
    bool algorithm_seen = false, digits_seen = false, period_seen = false;
    // For "secret=X&digits=8" the first turn takes "secret=X" and leaves "digits=8"; the second
    // finds no '&', takes the rest and empties the query.
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        const auto equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);

        // Keys match by exact case, so "Digits" is skipped like secret or issuer.
        bool* seen = key == "algorithm" ? &algorithm_seen
                     : key == "digits"  ? &digits_seen
                     : key == "period"  ? &period_seen
                                        : nullptr;
        if (seen == nullptr) continue;
        if (*seen) {
            return std::unexpected(AuthError::Totp(fmt::format("the stored otpauth URL names {} twice", key)));
        }
        *seen = true;
        if (key == "algorithm") {
            const auto algorithm = algorithm_named(value);
            if (!algorithm) return refused(key, value, "SHA1, SHA256 or SHA512");
            params.algorithm = *algorithm;
        } else if (key == "digits") {
            const auto digits = whole_number<std::uint32_t>(value);
            if (!digits || *digits < fewest_digits || *digits > most_digits) {
                return refused(key, value, fmt::format("a whole number from {} to {}", fewest_digits, most_digits));
            }
            params.digits = *digits;
        } else {
            const auto period = whole_number<std::uint64_t>(value);
            // Totps divides the time by the step, so 0 can't be accepted.
            if (!period || *period == 0) return refused(key, value, "a whole number of seconds above 0");
            params.step = *period;
        }
    }
    if (!algorithm_seen && !digits_seen && !period_seen) return std::nullopt;
    return params;
}

}  // namespace sentrel::totp
