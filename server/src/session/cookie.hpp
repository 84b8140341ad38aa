#pragma once
// The session cookie that carries a session token, and the session id derived from its value.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::session {

inline constexpr std::string_view SESSION_COOKIE_NAME = "_ea_";

// Always HttpOnly, SameSite=Strict and Path=/; no Domain and no Expires.
struct SessionCookie {
    std::string value;  // the session token, unchanged
    std::uint64_t max_age_seconds = 0;
    bool secure = false;  // set only when the client reached the server over https

    // The Set-Cookie text, also stored with the session:
    // "_ea_=<token>; HttpOnly; SameSite=Strict[; Secure]; Path=/; Max-Age=<seconds>".
    std::string render() const;
};

// Fails with AuthError::Cookie when the token holds a character that a cookie value cannot carry.
std::expected<SessionCookie, sentrel_client::error::AuthError> build_cookie(std::string token,
                                                                            std::uint64_t max_age_seconds,
                                                                            bool secure);

// The lowercase hex SHA-256 of the cookie value's bytes, exactly as given.
std::expected<std::string, sentrel_client::error::AuthError> session_id_from_cookie_value(std::string_view value);

}  // namespace sentrel::session
