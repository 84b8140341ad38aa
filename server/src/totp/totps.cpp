/*
 * Computes and checks one-time codes for one secret and writes its otpauth URL. The factories all
 * end in build, which checks step, secret length and names before the private constructor runs, so
 * later methods divide by the step and read the secret without checking again. Codes come from
 * code_for_counter: code_at turns a time into one counter, while matching_step_at tries a window
 * of counters around the current one. Only matching_step reads the clock.
 */
#include "totp/totps.hpp"

#include <array>
#include <chrono>
#include <iterator>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/message_digest.hpp"
#include "crypto/random.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::totp {
namespace {

using sentrel_client::error::AuthError;

// 160 bits, which Base32 writes as exactly 32 characters (160 / 5), so no padding arises.
constexpr std::size_t drawn_secret_size = 20;
constexpr std::size_t minimum_secret_size = 16;
constexpr TotpParams default_params{};

std::unexpected<AuthError> totp_error(std::string text) { return std::unexpected(AuthError::Totp(std::move(text))); }

// SHA1 is returned after the switch so that every path has a result; a value outside the enum
// would count as SHA1 too.
const EVP_MD* digest_of(TotpAlgorithm algorithm) {
    switch (algorithm) {
        case TotpAlgorithm::SHA256:
            return crypto::sha256_md();
        case TotpAlgorithm::SHA512:
            return crypto::sha512_md();
        case TotpAlgorithm::SHA1:
            break;
    }
    return crypto::sha1_md();
}

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative; the cast makes them print as two
        // hex digits, 0xC3 as %C3.
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            fmt::format_to(std::back_inserter(out), "%{:02X}", u);
        }
    }
}

}  // namespace

std::expected<Totps, AuthError> Totps::build(const TotpParams& params, crypto::SecretBuffer secret,
                                             std::optional<std::string> issuer, std::string account_name) {
    // Codes divide the time by the step.
    if (params.step == 0) return totp_error("TOTP step must be greater than 0");
    // The size is in bytes and the message in bits: a 10-byte secret is reported as 80 bits.
    if (secret.size() < minimum_secret_size) {
        return totp_error(fmt::format(
            "Failed to create TOTP: The length of the shared secret MUST be at least 128 bits. {} bits is not enough",
            secret.size() * 8));
    }
    if (auto refusal = name_refusal(issuer, account_name)) return totp_error(std::move(*refusal));
    return Totps(params, std::move(secret), std::move(issuer), std::move(account_name));
}

std::optional<std::string> Totps::name_refusal(const std::optional<std::string>& issuer,
                                               std::string_view account_name) {
    if (issuer && issuer->find(':') != std::string::npos)
        return fmt::format("Failed to create TOTP: Issuer can't contain a colon. \"{}\" contains a colon", *issuer);
    if (account_name.find(':') != std::string_view::npos)
        return fmt::format("Failed to create TOTP: Account Name can't contain a colon. \"{}\" contains a colon",
                           account_name);
    return std::nullopt;
}

std::expected<Totps, AuthError> Totps::build_with_fresh_secret(const TotpParams& params,
                                                               std::optional<std::string> issuer,
                                                               std::string account_name) {
    crypto::SecretBuffer secret(drawn_secret_size);
    if (auto filled = crypto::fill_random(secret.bytes()); !filled) return totp_error(std::move(filled.error()));
    // The drawn secret is long enough for build, so only a zero step or a colon in a name can be
    // refused here.
    return build(params, std::move(secret), std::move(issuer), std::move(account_name));
}

std::expected<Totps, AuthError> Totps::create() { return build_with_fresh_secret(default_params, std::nullopt, {}); }

std::expected<Totps, AuthError> Totps::with_params_and_account(const TotpParams& params,
                                                               std::optional<std::string> issuer,
                                                               std::string account_name) {
    return build_with_fresh_secret(params, std::move(issuer), std::move(account_name));
}

std::expected<std::pair<Totps, std::string>, AuthError> Totps::generate_secret_and_totps(
    std::string issuer, std::string account_name, std::optional<TotpParams> params) {
    ASSIGN_OR_RETURN(auto totps, build_with_fresh_secret(params.value_or(default_params), std::move(issuer),
                                                         std::move(account_name)));
    // The text must be taken before totps is moved into the pair, since the move takes the secret
    // with it.
    std::string secret = totps.generate_secret();
    return std::pair{std::move(totps), std::move(secret)};
}

std::expected<Totps, AuthError> Totps::from_secret(std::string_view secret, std::optional<std::string> issuer,
                                                   std::string account_name, std::optional<TotpParams> params) {
    auto bytes = crypto::base32_decode(secret);
    if (!bytes) return totp_error("Invalid Base32 secret: Could not decode base32 secret.");
    // The order matters: wiped is made from the decoded bytes first, then those are overwritten,
    // before build gets a chance to return an error. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset on memory that is not read again.
    crypto::SecretBuffer wiped(*bytes);
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return build(params.value_or(default_params), std::move(wiped), std::move(issuer), std::move(account_name));
}

std::string Totps::generate_secret() const { return crypto::base32_encode(secret_.bytes()); }

std::expected<std::string, AuthError> Totps::code_for_counter(std::uint64_t counter) const {
    std::array<std::uint8_t, 8> message;
    // Big-endian, as the HMAC message must be: i = 0 shifts by 56 and takes the top byte, i = 7
    // shifts by 0 and takes the lowest. Counter 258 becomes six zero bytes, then 1 and 2.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac;
    unsigned int mac_size = 0;
    if (HMAC(digest_of(params_.algorithm), secret_.data(), static_cast<int>(secret_.size()), message.data(),
             message.size(), mac.data(), &mac_size) == nullptr) {
        return totp_error("HMAC computation failed");
    }
    // The low four bits of the last MAC byte pick where to read, from 0 to 15. The four bytes read
    // end at index 18 at most, inside even the 20 bytes of SHA-1, the shortest digest used here.
    const std::size_t offset = mac[mac_size - 1] & 0x0F;
    // The mask clears the top bit, which leaves 31 bits. Bytes 81 00 00 0A (hex) give 0x0100000A =
    // 16777226, and 6 digits then keep 777226.
    std::uint64_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) | (mac[offset + 1] << 16) |
                           (mac[offset + 2] << 8) | mac[offset + 3];
    // A 31-bit number never reaches 10^10, so more digits only add leading zeros.
    if (params_.digits < 10) {
        std::uint64_t modulus = 1;
        for (std::uint32_t i = 0; i < params_.digits; ++i) modulus *= 10;
        number %= modulus;
    }
    // Padded with zeros to the full length, because codes are compared as text: 42 with 6 digits
    // is "000042".
    return fmt::format("{:0{}}", number, params_.digits);
}

std::expected<std::string, AuthError> Totps::code_at(std::uint64_t time) const {
    // Integer division gives all times of a step the same counter: with step 30, times 30 to 59
    // are counter 1.
    return code_for_counter(time / params_.step);
}

std::expected<std::optional<std::uint64_t>, AuthError> Totps::matching_step_at(std::string_view code,
                                                                                std::uint64_t now) const {
    const std::uint64_t current = now / params_.step;
    std::optional<std::uint64_t> matched;
    // Every step of the window is computed, so the time taken tells nothing of which one matched.
    for (std::uint64_t i = 0; i <= 2u * params_.skew; ++i) {
        // The skew is added to the other side rather than subtracted, as unsigned numbers would
        // wrap below 0. With skew 1 and current 0, i = 0 is skipped, and i = 1 and 2 give counters
        // 0 and 1.
        if (current + i < params_.skew) continue;  // before the first step
        const std::uint64_t counter = current + i - params_.skew;
        ASSIGN_OR_RETURN(auto expected, code_for_counter(counter));
        // No break on a match; a later one overwrites an earlier one. The result is a time, not a
        // counter: counter 2 with step 30 gives 60.
        if (crypto::constant_time_equal(expected, code)) matched = counter * params_.step;
    }
    return matched;
}

std::expected<std::optional<std::uint64_t>, AuthError> Totps::matching_step(std::string_view code) const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Must come before the conversion to unsigned, which would turn a negative count into a huge
    // time.
    if (since_epoch.count() < 0) return totp_error("System time error: the clock reads before the Unix epoch");
    return matching_step_at(code, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The result holds the secret in readable form, so it needs the same care as the secret. The skew
// is not written: parameters read back with otpauth_url_params have the default skew of 1.
std::string Totps::otpauth_url(UrlParams which) const {
    const bool all = which == UrlParams::all;
    std::string url = "otpauth://totp/";
    // An issuer that is set but empty still writes its ':' here and an empty "&issuer=" below;
    // only an unset one leaves both out.
    if (issuer_) {
        append_percent_encoded(url, *issuer_);
        url += ':';
    }
    append_percent_encoded(url, account_name_);
    url += "?secret=";
    url += generate_secret();
    // With `differing`, default parameters leave no trace in the URL, and otpauth_url_params then
    // returns nothing for it. With `all`, it returns these three values even when they are the
    // defaults.
    if (all || params_.digits != default_params.digits) {
        fmt::format_to(std::back_inserter(url), "&digits={}", params_.digits);
    }
    // Compares with SHA1 itself, not with default_params as the digits and period do, so a change
    // of the default algorithm has to be made here too.
    if (all || params_.algorithm != TotpAlgorithm::SHA1) {
        url += "&algorithm=";
        url += algorithm_name(params_.algorithm);
    }
    if (issuer_) {
        url += "&issuer=";
        append_percent_encoded(url, *issuer_);
    }
    if (all || params_.step != default_params.step) {
        fmt::format_to(std::back_inserter(url), "&period={}", params_.step);
    }
    return url;
}

}  // namespace sentrel::totp
