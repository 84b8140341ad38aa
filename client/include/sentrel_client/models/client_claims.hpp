#pragma once
// The claims of a session token. Its parts are merged into one flat JSON object; members that
// name no claim of the parts become extra claims. Read from an object only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel_client/codec/value.hpp"
#include "sentrel_client/models/auth_scheme.hpp"
#include "sentrel_client/models/extra_claims.hpp"

namespace sentrel_client::models {

struct RegisteredClaims {
    std::optional<std::string> iss;
    std::optional<std::string> sub;
    std::optional<std::vector<std::string>> aud;
    std::optional<std::int64_t> exp;
    std::optional<std::int64_t> nbf;
    std::optional<std::int64_t> iat;
    std::optional<std::string> jti;

    friend bool operator==(const RegisteredClaims&, const RegisteredClaims&) = default;
};

struct AuthorizationClaims {
    std::optional<std::vector<std::string>> roles;

    friend bool operator==(const AuthorizationClaims&, const AuthorizationClaims&) = default;
};

struct AuthPrivateClaims {
    std::optional<AuthScheme> auth_scheme;
    std::optional<std::string> realm_id;

    friend bool operator==(const AuthPrivateClaims&, const AuthPrivateClaims&) = default;
};

struct ClientClaims {
    RegisteredClaims registered;
    AuthorizationClaims authorization;
    AuthPrivateClaims private_claims;
    ExtraClaims extra;

    friend bool operator==(const ClientClaims&, const ClientClaims&) = default;
};

// "aud": one text, read as a list of that text, or a list of texts.
codec::Decoded<void> decode_audiences(codec::Reader& reader, std::optional<std::vector<std::string>>& out);

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Record<models::RegisteredClaims> {
    using R = models::RegisteredClaims;
    static constexpr std::string_view name = "RegisteredClaims";
    static constexpr auto fields = std::tuple{
        field("iss", &R::iss),
        field("sub", &R::sub),
        field("aud", &R::aud).decoded_with(&models::decode_audiences),
        field("exp", &R::exp),
        field("nbf", &R::nbf),
        field("iat", &R::iat),
        field("jti", &R::jti),
    };
};

template <>
struct Record<models::AuthorizationClaims> {
    using R = models::AuthorizationClaims;
    static constexpr std::string_view name = "AuthorizationClaims";
    static constexpr auto fields = std::tuple{field("roles", &R::roles)};
};

template <>
struct Record<models::AuthPrivateClaims> {
    using R = models::AuthPrivateClaims;
    static constexpr std::string_view name = "AuthPrivateClaims";
    static constexpr auto fields = std::tuple{
        field("as_as", &R::auth_scheme),
        field("as_rid", &R::realm_id),
    };
};

template <>
struct ValueCodec<models::ClientClaims> {
    // All members are read first; then each part takes the members of its names (registered,
    // authorization, private, in that order, so the first failing part is the one reported),
    // and the members left over become extra claims.
    static Decoded<void> decode(Reader& reader, models::ClientClaims& out);
    // Extra claims that bear the name of a part's member are left out: they would overwrite
    // the system's own claims when read back.
    static void write_json(std::string& out, const models::ClientClaims& value);
    static DebugValue debug(const models::ClientClaims& value);
};

}  // namespace sentrel_client::codec
