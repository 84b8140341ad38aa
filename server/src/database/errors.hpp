#pragma once
// The credential store's error and its one conversion into AuthError.

#include <cstdint>
#include <string>

#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::database {

class AuthDbError {
public:
    enum class Kind : std::uint8_t {
        Unexpected,
        Init,
        Query,
        InvalidAuthMethod,
        PasswordHash,
        InvalidCredentials,
        Conflict,
        // A check that could not run now (no memory for the password hash); nothing was refused.
        Unavailable,
    };

    static AuthDbError Unexpected(std::string text) { return {Kind::Unexpected, std::move(text)}; }
    static AuthDbError Init(std::string text) { return {Kind::Init, std::move(text)}; }
    // `text` is the database driver's own error text.
    static AuthDbError Query(std::string text) { return {Kind::Query, std::move(text)}; }
    static AuthDbError InvalidAuthMethod(std::string text) { return {Kind::InvalidAuthMethod, std::move(text)}; }
    static AuthDbError PasswordHash(std::string text) { return {Kind::PasswordHash, std::move(text)}; }
    static AuthDbError InvalidCredentials() { return {Kind::InvalidCredentials, {}}; }
    static AuthDbError Conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
    static AuthDbError Unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string message() const;

    friend bool operator==(const AuthDbError&, const AuthDbError&) = default;

private:
    AuthDbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// Conflict keeps its message (409) and Unavailable its text (503); every other kind becomes Db
// around the whole text (500).
sentrel_client::error::AuthError to_auth_error(AuthDbError error);

}  // namespace sentrel::database
