/*
 * Creates TOTP secrets, stores and clears enrolments, and keeps a time step from counting twice.
 * generate_totp_secret touches no row; a secret is kept once enable_totp receives it and writes it
 * together with the otpauth URL built from it. get_totp_secret and is_totp_enabled read that state
 * back, and accept_totp_step moves the last used step forward. Database work runs in callbacks
 * handed to connected, with SQL from Dialect::TotpStatements. enable_totp and accept_totp_step
 * learn their outcome from the number of rows changed, so their conditions belong in the
 * statements' WHERE clauses.
 */
#pragma once
// TOTP enrolment, kept on the administrator row whose id is the user name and that has a
// username/password or JWT identity. The realm only names the user in the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "totp/totps.hpp"
#include "vantor_logger/logger.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database {
namespace sql_store {

// Passed to CO_ASSIGN_OR_RETURN as the error mapping, so that a failure of the TOTP library leaves
// these methods as an AuthDbError with its message kept behind the prefix.
inline AuthDbError totp_error(const sentrel_client::error::AuthError& error) {
    return AuthDbError::Unexpected(fmt::format("TOTP error: {}", error.message()));
}

// The one optional column of the matching row: nothing without a row; a NULL reads as the
// dialect says, as nothing or as the value never set (the empty text, false).
template <class Dialect, class T>
Result<std::optional<T>> totp_column(typename Dialect::Connection& db, std::string_view sql,
                                     std::string_view username) {
    const auto from_row = [](const typename Dialect::Row& row) -> Result<std::optional<T>> {
        std::optional<T> value;
        RETURN_IF_ERROR(row.read(Into{0, value}));
        return value;
    };
    // Two optionals are nested here: the outer one is empty without a row, the inner one when the
    // column is NULL.
    ASSIGN_OR_RETURN(auto column, sql_store::Sql::fetch_optional(db, sql, from_row, username));
    if (!column) return std::nullopt;
    // This tests whether the column held a value, not the value itself: a stored false has a value
    // and is returned as false.
    if (*column || Dialect::totp_null_reads_as_absent) return std::move(*column);
    return T{};
}

}  // namespace sql_store

// The Totps object serves only to make a secret, hence the default parameters and no issuer; realm
// and user name go to the log alone. The caller has to hand the secret to enable_totp to keep it.
template <class Dialect>
DbTask<std::string> SqlDatabase<Dialect>::generate_totp_secret(std::string_view realm_id, std::string_view username) {
    CO_ASSIGN_OR_RETURN(auto totps, totp::Totps::with_params_and_account(totp::TotpParams{}, std::nullopt, ""),
                        sql_store::totp_error);
    vantor_logger::debug(Dialect::log_target, "generate_totp_secret", {},
                         "Generated TOTP secret for user '{}' in realm '{}'", username, realm_id);
    co_return totps.generate_secret();
}

template <class Dialect>
DbTask<TotpEnrolment> SqlDatabase<Dialect>::enable_totp(std::string_view realm_id, std::string_view username,
                                                        std::string_view secret, std::string_view issuer,
                                                        const totp::TotpParams& params,
                                                        std::optional<std::int64_t> verified_step) {
    using Statements = typename Dialect::TotpStatements;
    // A secret or parameters that from_secret refuses end the call here, before a connection is
    // used, so the stored enrolment stays as it was.
    CO_ASSIGN_OR_RETURN(auto totps,
                        totp::Totps::from_secret(secret, std::string(issuer), std::string(username), params),
                        sql_store::totp_error);
    // The URL names every parameter, so that the login checks codes as this enrolment makes them.
    const std::string url = totps.otpauth_url(totp::Totps::UrlParams::all);
    // Logged before the update runs, so this line records the attempt and not its success.
    vantor_logger::debug(Dialect::log_target, "enable_totp", {}, "Enabling TOTP for user '{}' in realm '{}'",
                         username, realm_id);
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<TotpEnrolment> {
        // The step is bound three times, once before the user name and twice after it. A dialect's
        // statement must take its parameters as secret, URL, step, user name, step, step.
        ASSIGN_OR_RETURN(const std::int64_t enrolled,
                         sql_store::Sql::execute_counting(db, Statements::enable_totp_row, secret, url,
                                                          verified_step, username, verified_step, verified_step));
        if (enrolled > 0) return TotpEnrolment::enabled;
        // Only a refused step leaves an administrator's row unchanged.
        const auto found = [](const typename Dialect::Row&) -> sql_store::Result<bool> { return true; };
        ASSIGN_OR_RETURN(const auto row,
                         sql_store::Sql::fetch_optional(db, Statements::select_totp_enabled, found, username));
        // What counts is that a step was given, not its value, so step 0 is treated like any
        // other. The row counts as found whatever its flag holds, because the callback ignores the
        // column.
        return verified_step && row ? TotpEnrolment::step_used : TotpEnrolment::no_administrator;
    });
}

// Checks and stores the step in one UPDATE, so two calls with the same step cannot both succeed.
// With the shared statement and a stored step of 1000, the steps 970 and 1000 change no row and
// give false, while 1030 is stored and gives true. False also means that no matching administrator
// has TOTP enabled.
template <class Dialect>
DbTask<bool> SqlDatabase<Dialect>::accept_totp_step(std::string_view, std::string_view username,
                                                    std::int64_t step_start) {
    using Statements = typename Dialect::TotpStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<bool> {
        ASSIGN_OR_RETURN(const std::int64_t accepted, sql_store::Sql::execute_counting(
                                                          db, Statements::accept_totp_step_row, step_start,
                                                          username, step_start));
        return accepted > 0;
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::disable_totp(std::string_view realm_id, std::string_view username) {
    using Statements = typename Dialect::TotpStatements;
    vantor_logger::debug(Dialect::log_target, "disable_totp", {}, "Disabling TOTP for user '{}' in realm '{}'",
                         username, realm_id);
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // The shared statement clears flag, secret and URL but not totp_last_step_start, so the
        // last used step outlives the enrolment.
        return sql_store::Sql::execute(db, Statements::disable_totp_row, username);
    });
}

template <class Dialect>
DbTask<std::optional<StoredTotpSecret>> SqlDatabase<Dialect>::get_totp_secret(std::string_view,
                                                                               std::string_view username) {
    using Statements = typename Dialect::TotpStatements;
    using Read = sql_store::Result<std::optional<StoredTotpSecret>>;
    co_return co_await connected([&](typename Dialect::Connection& db) -> Read {
        // The secret reads as the one column does (a NULL as the dialect says); the URL as stored.
        const auto from_row = [](const typename Dialect::Row& row) -> Read {
            std::optional<std::string> secret;
            std::optional<std::string> url;
            RETURN_IF_ERROR(row.read(sql_store::Into{0, secret}, sql_store::Into{1, url}));
            // On a dialect that reads NULL as absent, a row without a secret gives the same answer
            // as no row. On the others the caller gets an entry with an empty secret, and has to
            // check for that.
            if (!secret && Dialect::totp_null_reads_as_absent) return std::nullopt;
            return StoredTotpSecret{secret.value_or(std::string{}), std::move(url)};
        };
        ASSIGN_OR_RETURN(auto stored,
                         sql_store::Sql::fetch_optional(db, Statements::select_totp_secret, from_row, username));
        if (!stored) return std::nullopt;
        return std::move(*stored);
    });
}

template <class Dialect>
DbTask<std::optional<bool>> SqlDatabase<Dialect>::is_totp_enabled(std::string_view, std::string_view username) {
    using Statements = typename Dialect::TotpStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // A caller sees three answers: true, false, or nothing when no row matches; a NULL flag
        // becomes nothing or false by the dialect's rule.
        return sql_store::totp_column<Dialect, bool>(db, Statements::select_totp_enabled, username);
    });
}

}  // namespace sentrel::database
