// TOTP enrolment, kept on the administrator row whose id is the user name and that has a
// username/password or JWT identity. The realm only names the user in the log.

#include <fmt/format.h>

#include "database/impls/sqlite/sqlite_access.hpp"
#include "database/impls/sqlite/sqlite_database.hpp"
#include "totp/totps.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel {
namespace {

namespace log = vantor_logger;
using namespace sqlite_store;
constexpr std::string_view LOG_TARGET = "sentrel::database::sqlite";

// Placeholders in order: secret, URL, user name. A name without a row, or a row with neither
// identity, matches nothing and is left unchanged.
constexpr std::string_view enable_totp_row =
    "UPDATE admin\nSET totp_enabled = 1,\ntotp_secret = ?,\ntotp_auth_url = ?\n"
    "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
// Clears the secret and URL along with the flag, so turning TOTP on again needs a secret to be
// supplied afresh.
constexpr std::string_view disable_totp_row =
    "UPDATE admin\nSET totp_enabled = 0,\ntotp_secret = NULL,\ntotp_auth_url = NULL\n"
    "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
constexpr std::string_view select_totp_secret =
    "SELECT totp_secret\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
// The id is the primary key, so at most one row comes back; no row and a NULL flag are different
// answers further down.
constexpr std::string_view select_totp_enabled =
    "SELECT totp_enabled\nFROM admin\nWHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";

// Carries the TOTP library's message into the store's own error type, as the methods here can
// return only AuthDbError.
AuthDbError totp_error(const sentrel_client::error::AuthError& error) {
    return AuthDbError::Unexpected(fmt::format("TOTP error: {}", error.message()));
}

}  // namespace

// Stores nothing and takes no connection: the secret goes back to the caller and reaches the
// database only when passed to enable_totp.
template <>
DbTask<std::string> SqliteDatabase::generate_totp_secret(std::string_view realm_id, std::string_view username) {
    // The account name stays empty because just the secret is taken from this object; enable_totp
    // builds another with the real name for the URL.
    auto totps = totp::Totps::with_params_and_account(totp::TotpParams{}, std::nullopt, "");
    if (!totps) co_return std::unexpected(totp_error(totps.error()));
    log::debug(LOG_TARGET, "generate_totp_secret", {}, "Generated TOTP secret for user '{}' in realm '{}'", username,
               realm_id);
    co_return totps->generate_secret();
}

template <>
DbTask<void> SqliteDatabase::enable_totp(std::string_view realm_id, std::string_view username,
                                         std::string_view secret, std::string_view issuer) {
    // Rebuilding the generator from the given secret comes before the write, so a secret it
    // refuses ends the call with the row untouched.
    auto totps = totp::Totps::from_secret(secret, std::string(issuer), std::string(username), std::nullopt);
    if (!totps) co_return std::unexpected(totp_error(totps.error()));
    // A named local, since the lambda below captures by reference and the coroutine must keep the
    // text alive until the statement has run.
    const std::string url = totps->otpauth_url();
    log::debug(LOG_TARGET, "enable_totp", {}, "Enabling TOTP for user '{}' in realm '{}'", username, realm_id);
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return execute(db, enable_totp_row, secret, url, username); });
}

template <>
DbTask<void> SqliteDatabase::disable_totp(std::string_view realm_id, std::string_view username) {
    log::debug(LOG_TARGET, "disable_totp", {}, "Disabling TOTP for user '{}' in realm '{}'", username, realm_id);
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return execute(db, disable_totp_row, username); });
}

// A secret never set reads as the empty text.
template <>
DbTask<std::optional<std::string>> SqliteDatabase::get_totp_secret(std::string_view, std::string_view username) {
    // The result has two levels: nothing when no row matches the user, and an empty text when the
    // row exists but its secret is NULL.
    const auto from_row = [](const SqliteRow& row) -> Result<std::string> {
        // Read through an optional so that a NULL column arrives as a value instead of having to
        // fit a plain string.
        std::optional<std::string> secret;
        if (auto read = row.read(Into{0, secret}); !read) return std::unexpected(read.error());
        return secret.value_or("");
    };
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return fetch_optional(db, select_totp_secret, from_row, username); });
}

// A flag never set reads as false.
template <>
DbTask<std::optional<bool>> SqliteDatabase::is_totp_enabled(std::string_view, std::string_view username) {
    // As with the secret, a missing row stays distinct: the caller gets nothing for an unknown
    // user and false for one whose flag is NULL.
    const auto from_row = [](const SqliteRow& row) -> Result<bool> {
        std::optional<bool> enabled;
        if (auto read = row.read(Into{0, enabled}); !read) return std::unexpected(read.error());
        return enabled.value_or(false);
    };
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return fetch_optional(db, select_totp_enabled, from_row, username); });
}

}  // namespace sentrel
