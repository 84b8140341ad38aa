// TOTP enrolment, kept on the administrator row whose id is the user name and that has a
// username/password or JWT identity. The realm only names the user in the log.

#include <fmt/format.h>

#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/postgres_database.hpp"
#include "totp/totps.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel {
namespace {

namespace log = vantor_logger;
using namespace postgres_store;
constexpr std::string_view LOG_TARGET = "sentrel::database::postgres";

// Flag, secret and URL change in one statement, so a reader never sees the flag set without its
// secret. A user without a matching row is left alone and no error is raised.
constexpr std::string_view enable_totp_row =
    "UPDATE admin SET totp_enabled = true, totp_secret = $1, totp_auth_url = $2 "
    "WHERE id = $3 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
// Secret and URL are cleared along with the flag, so enabling again has to supply a secret.
constexpr std::string_view disable_totp_row =
    "UPDATE admin SET totp_enabled = false, totp_secret = NULL, totp_auth_url = NULL "
    "WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
constexpr std::string_view select_totp_secret =
    "SELECT totp_secret FROM admin WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
constexpr std::string_view select_totp_enabled =
    "SELECT totp_enabled FROM admin WHERE id = $1 AND (userpass IS NOT NULL OR jwt IS NOT NULL)";

AuthDbError totp_error(const sentrel_client::error::AuthError& error) {
    return AuthDbError::Unexpected(fmt::format("TOTP error: {}", error.message()));
}

// The one optional column of the matching row; no row and NULL both give nothing.
template <class T>
Result<std::optional<T>> optional_column(PostgresConnection& db, std::string_view sql, std::string_view username) {
    // The result is an optional within an optional: the outer one is empty when no row matched,
    // the inner one when the column is NULL.
    auto value = fetch_optional(
        db, sql,
        [](const PgRow& row) -> Result<std::optional<T>> {
            std::optional<T> value;
            // The type of value selects the optional overload of read_one, which accepts NULL; the
            // plain one would go straight to the driver's read.
            if (auto read = row.read(Into{0, value}); !read) return std::unexpected(read.error());
            return value;
        },
        username);
    if (!value) return std::unexpected(std::move(value.error()));
    // Flattens the two levels. For totp_enabled, no row gives nothing, a NULL gives nothing, and a
    // stored false gives an optional holding false.
    return value->value_or(std::nullopt);
}

}  // namespace

// Only produces a secret: it touches no connection and stores nothing. The secret takes effect
// when it is passed to enable_totp.
template <>
DbTask<std::string> PostgresDatabase::generate_totp_secret(std::string_view realm_id, std::string_view username) {
    auto totps = totp::Totps::with_params_and_account(totp::TotpParams{}, std::nullopt, "");
    if (!totps) co_return std::unexpected(totp_error(totps.error()));
    log::debug(LOG_TARGET, "generate_totp_secret", {}, "Generated TOTP secret for user '{}' in realm '{}'", username,
               realm_id);
    co_return totps->generate_secret();
}

template <>
DbTask<void> PostgresDatabase::enable_totp(std::string_view realm_id, std::string_view username,
                                           std::string_view secret, std::string_view issuer) {
    // The secret is checked before a connection is taken, so one that is refused leaves the row
    // unchanged.
    auto totps = totp::Totps::from_secret(secret, std::string(issuer), std::string(username), std::nullopt);
    if (!totps) co_return std::unexpected(totp_error(totps.error()));
    // Kept as a local of the coroutine, so the lambda's reference to it stays valid until the
    // awaited update is done.
    const std::string url = totps->otpauth_url();
    log::debug(LOG_TARGET, "enable_totp", {}, "Enabling TOTP for user '{}' in realm '{}'", username, realm_id);
    // The bind order is secret, URL, user name, matching $1 to $3; all three are text, so a swap
    // would go unnoticed by the types.
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return execute(db, enable_totp_row, secret, url, username); });
}

template <>
DbTask<void> PostgresDatabase::disable_totp(std::string_view realm_id, std::string_view username) {
    log::debug(LOG_TARGET, "disable_totp", {}, "Disabling TOTP for user '{}' in realm '{}'", username, realm_id);
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return execute(db, disable_totp_row, username); });
}

// The realm plays no part in the lookup: the same user name gives the same secret whatever realm
// is passed.
template <>
DbTask<std::optional<std::string>> PostgresDatabase::get_totp_secret(std::string_view, std::string_view username) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) {
        return optional_column<std::string>(db, select_totp_secret, username);
    });
}

// Callers must tell nothing from false: nothing means no matching row or a NULL flag, false means
// the row has TOTP switched off.
template <>
DbTask<std::optional<bool>> PostgresDatabase::is_totp_enabled(std::string_view, std::string_view username) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return optional_column<bool>(db, select_totp_enabled, username); });
}

}  // namespace sentrel
