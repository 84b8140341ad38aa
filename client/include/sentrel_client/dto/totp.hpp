/*
 * Two exchanges make up enrolment: the first request names a user and gets back a fresh secret,
 * and the second returns that secret with a code computed from it. Because the secret travels back
 * in the verify body, the code can be checked without anything having been stored in between. The
 * codec tables give each member its encoded name and mark the ones to be masked when shown.
 */
#pragma once
// The bodies of TOTP enrolment: a new secret is generated, then proven by a code before it is
// stored.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::dto {

struct TotpGenerateRequest {
    std::string username;
    std::optional<std::string> issuer;

    friend bool operator==(const TotpGenerateRequest&, const TotpGenerateRequest&) = default;
};

struct TotpGenerateResponse {
    std::string secret_base32;
    std::string otpauth_url;

    friend bool operator==(const TotpGenerateResponse&, const TotpGenerateResponse&) = default;
};

struct TotpVerifyRequest {
    std::string username;
    // Text keeps leading zeros: "012345" held as a number would become 12345 and lose a digit.
    std::string token;   // the code, as text
    std::string secret;  // the Base32 secret being confirmed
    std::optional<std::string> issuer;

    friend bool operator==(const TotpVerifyRequest&, const TotpVerifyRequest&) = default;
};

}  // namespace sentrel_client::dto

namespace sentrel_client::codec {

template <>
struct Record<dto::TotpGenerateRequest> {
    using R = dto::TotpGenerateRequest;
    static constexpr std::string_view name = "TotpGenerateRequest";
    static constexpr auto fields = std::tuple{
        field("username", &R::username),
        field("issuer", &R::issuer),
    };
};

template <>
struct Record<dto::TotpGenerateResponse> {
    using R = dto::TotpGenerateResponse;
    static constexpr std::string_view name = "TotpGenerateResponse";
    // Both are masked because an otpauth URL conventionally carries the secret in its query, so
    // showing the URL would reveal as much as showing the secret.
    static constexpr auto fields = std::tuple{
        field("secret_base32", &R::secret_base32).shown_as(Shown::Masked),
        field("otpauth_url", &R::otpauth_url).shown_as(Shown::Masked),
    };
};

template <>
struct Record<dto::TotpVerifyRequest> {
    using R = dto::TotpVerifyRequest;
    static constexpr std::string_view name = "TotpVerifyRequest";
    static constexpr auto fields = std::tuple{
        field("username", &R::username),
        field("token", &R::token).shown_as(Shown::Masked),
        field("secret", &R::secret).shown_as(Shown::Masked),
        field("issuer", &R::issuer),
    };
};

}  // namespace sentrel_client::codec
