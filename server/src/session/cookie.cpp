#include "session/cookie.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/hash.hpp"

namespace sentrel::session {
namespace {

using sentrel_client::error::AuthError;

// RFC 6265 cookie-octet: visible ASCII except the double quote, comma, semicolon and backslash.
bool is_cookie_octet(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

}  // namespace

std::string SessionCookie::render() const {
    return fmt::format("{}={}; HttpOnly; SameSite=Strict{}; Path=/; Max-Age={}", SESSION_COOKIE_NAME, value,
                       secure ? "; Secure" : "", max_age_seconds);
}

std::expected<SessionCookie, AuthError> build_cookie(std::string token, std::uint64_t max_age_seconds,
                                                     bool secure) {
    // A character outside the cookie grammar would corrupt the header or let the value add attributes.
    if (!std::ranges::all_of(token, is_cookie_octet)) {
        return std::unexpected(AuthError::Cookie("Failed to create a session cookie for the outgoing response"));
    }
    return SessionCookie{std::move(token), max_age_seconds, secure};
}

std::expected<std::string, AuthError> session_id_from_cookie_value(std::string_view value) {
    return crypto::sha256_hex(value);
}

}  // namespace sentrel::session
