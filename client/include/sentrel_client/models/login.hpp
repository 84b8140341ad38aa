#pragma once
// The login body and its answer, and the body of a password change.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sentrel_client/codec/record.hpp"
#include "sentrel_client/models/password_input.hpp"

namespace sentrel_client::models {

struct LoginRequest {
    std::optional<std::string> totp_code;  // text, so that leading zeros stay

    friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

// A signed-in user's own password change: the current password comes as Basic authorization.
struct PasswordChange {
    PasswordInput new_password;
    std::optional<std::string> totp_code;

    friend bool operator==(const PasswordChange&, const PasswordChange&) = default;
};

enum class LoginStep : std::uint8_t { ChangePassword, TotpRequired, Authenticated };

struct AuthenticationResult {
    LoginStep next_step = LoginStep::Authenticated;
    std::optional<std::string> session_id;  // only when the login created a session

    friend bool operator==(const AuthenticationResult&, const AuthenticationResult&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Enumeration<models::LoginStep> {
    static constexpr std::array<std::string_view, 3> texts{"ChangePassword", "TotpRequired", "Authenticated"};
    static constexpr std::array<std::string_view, 3> debug_names = texts;
};

template <>
struct Record<models::LoginRequest> {
    using R = models::LoginRequest;
    static constexpr std::string_view name = "LoginRequest";
    static constexpr auto fields = std::tuple{field("totp_code", &R::totp_code).shown_as(Shown::Masked)};
};

template <>
struct Record<models::PasswordChange> {
    using R = models::PasswordChange;
    static constexpr std::string_view name = "PasswordChange";
    static constexpr auto fields = std::tuple{
        field("new_password", &R::new_password),
        field("totp_code", &R::totp_code).shown_as(Shown::Masked),
    };
};

template <>
struct Record<models::AuthenticationResult> {
    using R = models::AuthenticationResult;
    static constexpr std::string_view name = "AuthenticationResult";
    static constexpr auto fields = std::tuple{
        field("next_step", &R::next_step),
        field("session_id", &R::session_id).written_as(Write::NullIfAbsent),
    };
};

}  // namespace sentrel_client::codec
