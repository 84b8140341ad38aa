/*
 * Names the ways a client can authenticate and pairs one with a username to identify a caller,
 * with codec tables giving both their encoded form.
 */
#pragma once
// How a client authenticated, and the authenticated caller that middlewares hand to handlers.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"

namespace sentrel_client::models {

enum class AuthScheme : std::uint8_t {
    UsernamePassword,
    Jwt,
    Fido2,
    DigitalCredentials,
    ClientCertificate,
};

struct AuthenticatedClientScheme {
    std::string username;
    AuthScheme auth_scheme = AuthScheme::UsernamePassword;

    friend bool operator==(const AuthenticatedClientScheme&, const AuthenticatedClientScheme&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Enumeration<models::AuthScheme> {
    // Both arrays follow enumerator order, so index 3 holds "dc" and "DigitalCredentials" for the
    // enumerator of value 3. A new scheme needs an entry at the same position in each; inserting
    // one mid-list without moving the texts would shift the meaning of the later ones.
    static constexpr std::array<std::string_view, 5> texts{"up", "jwt", "f2", "dc", "cc"};
    static constexpr std::array<std::string_view, 5> debug_names{
        "UsernamePassword", "Jwt", "Fido2", "DigitalCredentials", "ClientCertificate"};
};

template <>
struct Record<models::AuthenticatedClientScheme> {
    using R = models::AuthenticatedClientScheme;
    static constexpr std::string_view name = "AuthenticatedClientScheme";
    static constexpr auto fields = std::tuple{
        field("username", &R::username),
        field("auth_scheme", &R::auth_scheme),
    };
};

}  // namespace sentrel_client::codec
