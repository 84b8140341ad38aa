/*
 * Turns a store error into readable text and into the AuthError that callers outside the store
 * see, the second building on the first for most kinds.
 */
#include "database/errors.hpp"

namespace sentrel::database {

std::string AuthDbError::message() const {
    switch (kind_) {
        case Kind::Unexpected: return "unexpected DB error: " + text_;
        case Kind::Init: return "DB initialization error: " + text_;
        case Kind::Query: return "DB query error: " + text_;
        case Kind::InvalidAuthMethod: return "Invalid DB auth method error: " + text_;
        case Kind::PasswordHash: return "Password hashing error: " + text_;
        case Kind::InvalidCredentials: return "Invalid credentials";
        case Kind::Conflict: return text_;
        case Kind::Unavailable: return "Service unavailable: " + text_;
    }
    // Reached only when kind_ holds no listed value; without a default, compilers can warn about a
    // new Kind.
    return text_;
}

sentrel_client::error::AuthError to_auth_error(AuthDbError error) {
    using sentrel_client::error::AuthError;
    if (error.kind() == AuthDbError::Kind::Conflict) return AuthError::Conflict(error.text());
    // Uses text(), so the prefix added by message() stays out.
    if (error.kind() == AuthDbError::Kind::Unavailable) return AuthError::ServiceUnavailable(error.text());
    return AuthError::Db(error.message());
}

}  // namespace sentrel::database
