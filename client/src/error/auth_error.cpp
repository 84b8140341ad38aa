/*
 * Derives everything shown about an authentication error from one table row picked by its kind.
 * The message joins the row's prefix with the error's own text, the debug form uses the row's
 * name, and the JSON body is the message as one JSON string, not an object.
 */
#include "sentrel_client/error/auth_error.hpp"

#include <array>

#include "sentrel_client/codec/json_string.hpp"
#include "vantor_logger/debug_text.hpp"

namespace sentrel_client::error {
namespace {

struct VariantInfo {
    std::string_view name;
    std::string_view prefix;
    unsigned status;
};

// Rows must stand in the order of the `Kind` enumerators, because `info` uses the numeric value as
// the index; a row out of place would give an error another kind's name and status.
constexpr std::array<VariantInfo, 16> variants{{
    {"BadRequest", "Bad Request: ", 400},
    {"Config", "Configuration error: ", 500},
    {"Conflict", "Conflict: ", 409},
    {"Cookie", "Cookie error: ", 401},
    {"Db", "DB Error: ", 500},
    {"Forbidden", "Forbidden: ", 403},
    {"Generic", "", 500},
    {"Init", "server initialization error: ", 500},
    {"JWT", "JWT error: ", 401},
    {"JWKS", "JWKS error: ", 500},
    {"FailedHttpStatus", "failed HTTP status: ", 500},
    {"Session", "Session error: ", 401},
    {"SessionNotFound", "Session not found", 404},
    {"Totp", "TOTP/2FA error: ", 500},
    {"Unexpected", "unexpected error: ", 500},
    {"ServiceUnavailable", "Service Unavailable: ", 503},
}};

const VariantInfo& info(AuthError::Kind kind) { return variants[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string AuthError::message() const {
    std::string out(info(kind_).prefix);
    out += text_;
    return out;
}

std::string AuthError::debug() const {
    std::string out(info(kind_).name);
    // Printed as a bare name without parentheses, although `message` would still append any text.
    if (kind_ == Kind::SessionNotFound) return out;
    out.push_back('(');
    vantor_logger::append_debug_quoted(out, text_);
    out.push_back(')');
    return out;
}

unsigned AuthError::status() const { return info(kind_).status; }

std::string AuthError::json_body() const { return codec::json_string(message()); }

}  // namespace sentrel_client::error
