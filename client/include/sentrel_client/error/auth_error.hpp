#pragma once
// The one error type that reaches HTTP: its message text, debug form and response.

#include <cstdint>
#include <string>
#include <string_view>

namespace sentrel_client::error {

class AuthError {
public:
    enum class Kind : std::uint8_t {
        BadRequest,
        Config,
        Conflict,
        Cookie,
        Db,
        Forbidden,
        Generic,
        Init,
        JWT,
        JWKS,
        FailedHttpStatus,
        Session,
        SessionNotFound,
        Totp,
        Unexpected,
        // The server cannot do the work now (its memory is short), though the request may be fine.
        ServiceUnavailable,
    };

    static AuthError BadRequest(std::string text) { return {Kind::BadRequest, std::move(text)}; }
    static AuthError Config(std::string text) { return {Kind::Config, std::move(text)}; }
    static AuthError Conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
    static AuthError Cookie(std::string text) { return {Kind::Cookie, std::move(text)}; }
    static AuthError Db(std::string text) { return {Kind::Db, std::move(text)}; }
    static AuthError Forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
    static AuthError Generic(std::string text) { return {Kind::Generic, std::move(text)}; }
    static AuthError Init(std::string text) { return {Kind::Init, std::move(text)}; }
    static AuthError JWT(std::string text) { return {Kind::JWT, std::move(text)}; }
    static AuthError JWKS(std::string text) { return {Kind::JWKS, std::move(text)}; }
    static AuthError FailedHttpStatus(std::string text) { return {Kind::FailedHttpStatus, std::move(text)}; }
    static AuthError Session(std::string text) { return {Kind::Session, std::move(text)}; }
    static AuthError SessionNotFound() { return {Kind::SessionNotFound, {}}; }
    static AuthError Totp(std::string text) { return {Kind::Totp, std::move(text)}; }
    static AuthError Unexpected(std::string text) { return {Kind::Unexpected, std::move(text)}; }
    static AuthError ServiceUnavailable(std::string text) { return {Kind::ServiceUnavailable, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text alone (empty for SessionNotFound).
    const std::string& text() const { return text_; }

    // The message: the variant's prefix and the carried text.
    std::string message() const;
    // The variant name and, but for SessionNotFound, the debug-quoted text in parentheses.
    std::string debug() const;
    // The HTTP status of the variant.
    unsigned status() const;
    // The response body: the message as one JSON string.
    std::string json_body() const;

    friend bool operator==(const AuthError&, const AuthError&) = default;

private:
    AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace sentrel_client::error
