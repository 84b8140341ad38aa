// The error type's three faces: message, debug form and response.

#include <gtest/gtest.h>

#include <expected>
#include <system_error>

#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/error/helpers.hpp"

namespace {

using sentrel_client::error::AuthError;
using sentrel_client::error::AuthResultHelper;

// One row of the table: an error together with the three outputs expected from it.
struct Case {
    AuthError error;
    std::string message;
    std::string debug;
    unsigned status;
};

TEST(AuthError, EveryVariantHasItsPrefixDebugFormAndStatus) {
    // The message is a fixed prefix followed by the given text, while the debug form is the
    // variant name with the text quoted. Two rows differ: Generic has no prefix, and
    // SessionNotFound carries no text, so its debug form has no parentheses. JWT maps to 401 but
    // JWKS to 500, so the two must not be merged.
    const std::vector<Case> cases{
        {AuthError::BadRequest("x"), "Bad Request: x", "BadRequest(\"x\")", 400},
        {AuthError::Config("x"), "Configuration error: x", "Config(\"x\")", 500},
        {AuthError::Conflict("x"), "Conflict: x", "Conflict(\"x\")", 409},
        {AuthError::Cookie("x"), "Cookie error: x", "Cookie(\"x\")", 401},
        {AuthError::Db("x"), "DB Error: x", "Db(\"x\")", 500},
        {AuthError::Forbidden("x"), "Forbidden: x", "Forbidden(\"x\")", 403},
        {AuthError::Generic("x"), "x", "Generic(\"x\")", 500},
        {AuthError::Init("x"), "server initialization error: x", "Init(\"x\")", 500},
        {AuthError::JWT("x"), "JWT error: x", "JWT(\"x\")", 401},
        {AuthError::JWKS("x"), "JWKS error: x", "JWKS(\"x\")", 500},
        {AuthError::FailedHttpStatus("x"), "failed HTTP status: x", "FailedHttpStatus(\"x\")", 500},
        {AuthError::Session("x"), "Session error: x", "Session(\"x\")", 401},
        {AuthError::SessionNotFound(), "Session not found", "SessionNotFound", 404},
        {AuthError::Totp("x"), "TOTP/2FA error: x", "Totp(\"x\")", 500},
        {AuthError::Unexpected("x"), "unexpected error: x", "Unexpected(\"x\")", 500},
        {AuthError::ServiceUnavailable("x"), "Service Unavailable: x", "ServiceUnavailable(\"x\")", 503},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        // Several variants share a status, so the message is added to show which row failed.
        EXPECT_EQ(c.error.status(), c.status) << c.message;
    }
}

TEST(AuthError, BodyIsTheMessageAsOneJsonString) {
    // The body is a bare JSON string with its quotes, not an object with a message member.
    EXPECT_EQ(AuthError::SessionNotFound().json_body(), "\"Session not found\"");
    EXPECT_EQ(AuthError::Generic("").json_body(), "\"\"");
    // The text mixes a quote, a backslash, a line feed, a control character and a two-byte UTF-8
    // character. The slash also ends the hex escape, which would otherwise take in any hex digits
    // that follow.
    const AuthError awkward = AuthError::Conflict("a\"b\\c\nd\x01/é");
    EXPECT_EQ(awkward.message(), "Conflict: a\"b\\c\nd\x01/é");
    EXPECT_EQ(awkward.json_body(), R"("Conflict: a\"b\\c\nd\u0001/é")");
    EXPECT_EQ(awkward.debug(), R"(Conflict("a\"b\\c\nd\u{1}/é"))");
}

TEST(AuthResultHelper, ContextWrapsOnlyFailures) {
    // A value passes through unchanged and the context text is not used.
    std::expected<int, std::string> ok = 7;
    EXPECT_EQ(AuthResultHelper::context(std::move(ok), "unused").value(), 7);

    std::expected<int, std::string> closed = std::unexpected("sending on a closed channel");
    // The plain string error becomes an AuthError of the Generic variant, with the context, a
    // colon and a space put before the old text.
    auto failed = AuthResultHelper::context(std::move(closed), "failed to send server handle");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AuthError::Generic("failed to send server handle: sending on a closed channel"));
    EXPECT_EQ(failed.error().status(), 500u);

    // When the failure is already an AuthError, its full message is wrapped, prefix included:
    // Db("down") reads "DB Error: down" and then gains "outer: " in front.
    std::expected<void, AuthError> inner = std::unexpected(AuthError::Db("down"));
    EXPECT_EQ(AuthResultHelper::context(std::move(inner), "outer").error().message(), "outer: DB Error: down");
}

}  // namespace
