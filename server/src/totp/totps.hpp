#pragma once
// The TOTP engine: time-based one-time codes (RFC 6238 over the HMAC codes of RFC 4226) for one
// shared secret, its Base32 form and its otpauth URL. A Totps is immutable once built.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/secret_buffer.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "totp/totp_params.hpp"

namespace sentrel::totp {

class Totps {
public:
    using AuthError = sentrel_client::error::AuthError;

    // A fresh secret with the default parameters, no issuer and an empty account name.
    static std::expected<Totps, AuthError> create();
    static std::expected<Totps, AuthError> with_params_and_account(const TotpParams& params,
                                                                   std::optional<std::string> issuer,
                                                                   std::string account_name);
    // A fresh secret and its Base32 text; the issuer is always set, even when empty.
    static std::expected<std::pair<Totps, std::string>, AuthError> generate_secret_and_totps(
        std::string issuer, std::string account_name, std::optional<TotpParams> params);
    // `secret` is Base32 (RFC 4648 alphabet, upper case, no padding).
    static std::expected<Totps, AuthError> from_secret(std::string_view secret, std::optional<std::string> issuer,
                                                       std::string account_name,
                                                       std::optional<TotpParams> params);

    // Why the engine refuses an issuer or account name (one with a colon, which the otpauth
    // label would read as a separator); nothing when it takes them.
    static std::optional<std::string> name_refusal(const std::optional<std::string>& issuer,
                                                   std::string_view account_name);

    // The Base32 text of the secret (draws nothing new).
    std::string generate_secret() const;
    // The start (Unix seconds) of the step whose code `code` is, among the current step and those
    // within `skew` steps of it (the latest, should two match); nothing when none does. Callers
    // that must accept a code once remember the step.
    std::expected<std::optional<std::uint64_t>, AuthError> matching_step(std::string_view code) const;
    // The same at `now` (Unix seconds).
    std::expected<std::optional<std::uint64_t>, AuthError> matching_step_at(std::string_view code,
                                                                             std::uint64_t now) const;
    // The code for the time `time` (Unix seconds).
    std::expected<std::string, AuthError> code_at(std::uint64_t time) const;
    // Which parameters an otpauth URL names: those that differ from the defaults, or all three
    // (algorithm, digits, period), as a stored enrolment does so that they decide its codes.
    enum class UrlParams : std::uint8_t { differing, all };
    // "otpauth://totp/<label>?secret=..." with the parameters `which` names.
    std::string otpauth_url(UrlParams which = UrlParams::differing) const;

    const TotpParams& params() const { return params_; }
    const std::optional<std::string>& issuer() const { return issuer_; }
    const std::string& account_name() const { return account_name_; }

private:
    Totps(const TotpParams& params, crypto::SecretBuffer secret, std::optional<std::string> issuer,
          std::string account_name)
        : params_(params), secret_(std::move(secret)), issuer_(std::move(issuer)),
          account_name_(std::move(account_name)) {}

    static std::expected<Totps, AuthError> build(const TotpParams& params, crypto::SecretBuffer secret,
                                                 std::optional<std::string> issuer, std::string account_name);
    static std::expected<Totps, AuthError> build_with_fresh_secret(const TotpParams& params,
                                                                   std::optional<std::string> issuer,
                                                                   std::string account_name);
    std::expected<std::string, AuthError> code_for_counter(std::uint64_t counter) const;

    TotpParams params_;
    crypto::SecretBuffer secret_;
    std::optional<std::string> issuer_;
    std::string account_name_;
};

}  // namespace sentrel::totp
