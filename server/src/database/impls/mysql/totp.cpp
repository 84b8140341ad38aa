// TOTP enrolment, kept on the administrator row whose id is the user name and that has a
// username/password or JWT identity. The realm only names the user in the log.

#include <fmt/format.h>

#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"
#include "totp/totps.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel {
namespace {

namespace log = vantor_logger;
using namespace mysql_store;
constexpr std::string_view LOG_TARGET = "sentrel::database::mysql";

// Flag, secret and URL change in one statement, so a reader cannot find the flag set beside an old
// secret. A row with neither userpass nor jwt is not matched and stays as it is.
constexpr std::string_view enable_totp_row =
    "UPDATE admin SET totp_enabled = true, totp_secret = ?, totp_auth_url = ? "
    "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
// Clears the secret and the URL as well as the flag, so a later read of the secret finds NULL and
// answers absent.
constexpr std::string_view disable_totp_row =
    "UPDATE admin SET totp_enabled = false, totp_secret = NULL, totp_auth_url = NULL "
    "WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
constexpr std::string_view select_totp_secret =
    "SELECT totp_secret FROM admin WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";
constexpr std::string_view select_totp_enabled =
    "SELECT totp_enabled FROM admin WHERE id = ? AND (userpass IS NOT NULL OR jwt IS NOT NULL)";

// The first column of the first row; a NULL value reads as absent, like a missing row.
template <class T>
Result<std::optional<T>> fetch_nullable(MySqlConnection& db, std::string_view sql, std::string_view username) {
    auto statement = prepare(db, sql, username);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // Two layers: the outer result tells whether the step itself failed, the inner flag whether
    // there was a row.
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(query_error(std::move(has_row.error())));
    std::optional<T> value;
    if (!*has_row) return value;
    // Reading into the optional, not into a plain T, lets a NULL column come back as absent.
    // Callers therefore cannot tell a missing user from a NULL value.
    if (auto read = MySqlRow(*statement).read(Into{0, value}); !read) return std::unexpected(read.error());
    return value;
}

AuthDbError totp_error(const sentrel_client::error::AuthError& error) {
    return AuthDbError::Unexpected(fmt::format("TOTP error: {}", error.message()));
}

}  // namespace

// Stores nothing: the row stays unchanged until the secret is handed to enable_totp. The account
// is left empty because only the secret is returned, and the log line leaves the secret out.
template <>
DbTask<std::string> MySqlDatabase::generate_totp_secret(std::string_view realm_id, std::string_view username) {
    auto totps = totp::Totps::with_params_and_account(totp::TotpParams{}, std::nullopt, "");
    if (!totps) co_return std::unexpected(totp_error(totps.error()));
    log::debug(LOG_TARGET, "generate_totp_secret", {}, "Generated TOTP secret for user '{}' in realm '{}'", username,
               realm_id);
    co_return totps->generate_secret();
}

// The URL is derived here from the secret, issuer and user name, so it matches the secret stored
// beside it. If from_secret refuses the secret, the task ends before the database is asked.
template <>
DbTask<void> MySqlDatabase::enable_totp(std::string_view realm_id, std::string_view username,
                                         std::string_view secret, std::string_view issuer) {
    auto totps = totp::Totps::from_secret(secret, std::string(issuer), std::string(username), std::nullopt);
    if (!totps) co_return std::unexpected(totp_error(totps.error()));
    const std::string url = totps->otpauth_url();
    log::debug(LOG_TARGET, "enable_totp", {}, "Enabling TOTP for user '{}' in realm '{}'", username, realm_id);
    // The lambda captures by reference, which holds because this coroutine awaits it while url and
    // the parameters are still in its frame. The arguments follow the placeholders: secret, URL,
    // user name.
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return execute(db, enable_totp_row, secret, url, username); });
}

template <>
DbTask<void> MySqlDatabase::disable_totp(std::string_view realm_id, std::string_view username) {
    log::debug(LOG_TARGET, "disable_totp", {}, "Disabling TOTP for user '{}' in realm '{}'", username, realm_id);
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return execute(db, disable_totp_row, username); });
}

// Does not look at totp_enabled; the answer depends only on the stored secret.
template <>
DbTask<std::optional<std::string>> MySqlDatabase::get_totp_secret(std::string_view, std::string_view username) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) {
        return fetch_nullable<std::string>(db, select_totp_secret, username);
    });
}

// Three answers besides an error: true, false, and absent when no matching row exists or the flag
// is NULL.
template <>
DbTask<std::optional<bool>> MySqlDatabase::is_totp_enabled(std::string_view, std::string_view username) {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return fetch_nullable<bool>(db, select_totp_enabled, username); });
}

}  // namespace sentrel
