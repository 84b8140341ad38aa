/*
 * Stores, reads, changes and checks login credentials keyed by realm and user name. Rows that
 * include the hash pass through listed_userpass_from_row, which expects one fixed column order,
 * while get_userpass and validate_userpass read narrower rows with their own indexes. Updates of a
 * credential go through execute_update, which puts values and keys in the dialect's parameter
 * order. Deletions that can remove an administration login, and set_admin_login, run inside
 * serialised, because they depend on or affect which administrators can still log in.
 * validate_userpass fetches the hash first and runs the Argon2 check after the database callback
 * is done.
 */
#pragma once
// Username and password credentials: one row of `userpass` each, the PHC string as bytes, roles
// and extra claims as JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/admins.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sql/updates.hpp"
#include "database/passwords.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/codec/utf8.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "sentrel_client/models/realm.hpp"

namespace sentrel::database {
namespace sql_store {

// Gives a view and copies nothing, so the text must outlive the statement that binds it. Binding
// bytes instead of text matches the column's type, also where replace_checked_password compares
// hashes.
inline ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes that are not UTF-8 become an error here, so code that receives the hash can treat it as
// text.
inline Result<std::string> password_text(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!sentrel_client::codec::is_valid_utf8(text)) {
        return std::unexpected(AuthDbError::Unexpected("stored password hash is not valid UTF-8"));
    }
    return text;
}

// Roles (an unreadable column parses as the empty text, and so fails) and the optional extra
// claims; `username` names the credential in the error texts.
template <class Row>
Result<void> read_claims(const Row& row, int roles_column, int extra_claims_column, std::string_view username,
                         UserPass& credential) {
    ASSIGN_OR_RETURN(auto roles, parse_roles(row.text_or_nothing(roles_column).value_or(""), username));
    credential.roles = std::move(roles);
    std::optional<std::string> extra_claims;
    // Unlike the roles, this column is read strictly: a NULL leaves the claims unset, while a
    // failed read or unparsable JSON fails the whole row.
    RETURN_IF_ERROR(row.read(Into{extra_claims_column, extra_claims}));
    if (extra_claims) {
        ASSIGN_OR_RETURN(auto claims, parse_extra_claims(*extra_claims, username));
        credential.extra_claims = std::move(claims);
    }
    return {};
}

// realm, username, password, change_password, roles, extra_claims: with the stored PHC string.
template <class Row>
Result<UserPass> listed_userpass_from_row(const Row& row) {
    UserPass credential;
    // Claims are checked before the other columns, so a row with both broken roles and a broken
    // hash is reported for its roles. The user name is read leniently here because it only serves
    // the error text; the strict read follows below.
    RETURN_IF_ERROR(read_claims(row, 4, 5, row.text_or_nothing(1).value_or(""), credential));
    std::vector<std::uint8_t> password;
    RETURN_IF_ERROR(row.read(Into{2, password}, Into{0, credential.realm}, Into{1, credential.username}));
    ASSIGN_OR_RETURN(auto hash, password_text(password));
    credential.password_hash = std::move(hash);
    RETURN_IF_ERROR(row.read(Into{3, credential.change_password}));
    return credential;
}

// Keeps missing claims apart from empty ones: without claims nothing is bound, and read_claims
// later finds nothing to parse.
inline std::optional<std::string> extra_claims_text(const UserPass& credential) {
    if (!credential.extra_claims) return std::nullopt;
    return extra_claims_json(*credential.extra_claims);
}

// The two columns a password check needs: the PHC string to verify against, and the flag that
// validate_userpass returns on success.
struct StoredPassword {
    std::string hash;
    bool change_password = false;
};

}  // namespace sql_store

// The bound values follow the column list of insert_userpass: realm, user name, password,
// change_password, roles, extra claims. The Conflict error is built before the insert runs, so its
// text is formatted on success too.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_userpass(const UserPass& credential) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::insert_unique(
            db,
            AuthDbError::Conflict(
                fmt::format("credentials for '{}' already exist in realm '{}'", credential.username, credential.realm)),
            Statements::insert_userpass, credential.realm, credential.username,
            sql_store::text_bytes(credential.password_hash), credential.change_password,
            string_list_json(credential.roles), sql_store::extra_claims_text(credential));
    });
}

template <class Dialect>
DbTask<std::optional<UserPass>> SqlDatabase<Dialect>::get_userpass(std::string_view realm_id,
                                                                    std::string_view username) {
    using Statements = typename Dialect::UserPassStatements;
    const auto from_row = [&](const typename Dialect::Row& row) -> sql_store::Result<UserPass> {
        UserPass credential;
        // This select leaves out the password, so the later columns move up by one:
        // change_password is 2, roles 3 and extra claims 4, against 3, 4 and 5 in
        // listed_userpass_from_row. The password_hash of the result is not filled in.
        RETURN_IF_ERROR(sql_store::read_claims(row, 3, 4, username, credential));
        RETURN_IF_ERROR(row.read(sql_store::Into{0, credential.realm}, sql_store::Into{1, credential.username},
                                 sql_store::Into{2, credential.change_password}));
        return credential;
    };
    co_return co_await connected<drivers::Access::read_only>([&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_optional(db, Statements::select_userpass, from_row, realm_id, username);
    });
}

template <class Dialect>
DbTask<std::optional<UserPass>> SqlDatabase<Dialect>::get_userpass_with_password(std::string_view realm_id,
                                                                                  std::string_view username) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected<drivers::Access::read_only>([&](typename Dialect::Connection& db) {
        // The row function takes columns by index, so this select has to keep the six-column order
        // that the list queries use too.
        return sql_store::Sql::fetch_optional(db, Statements::select_userpass_with_password,
                                              sql_store::listed_userpass_from_row<typename Dialect::Row>,
                                              realm_id, username);
    });
}

// Overwrites the hash, the flag, the roles and the extra claims together. The credential must
// therefore carry its hash: one from get_userpass has none filled in, and writing it back would
// replace the stored password.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::update_userpass(const UserPass& credential) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // The tuples hold references to temporaries such as the roles JSON, which live until the
        // end of this full expression. Building a tuple in a variable first would leave it
        // dangling.
        return sql_store::execute_update<Dialect>(
            db, Statements::update_userpass_row,
            std::forward_as_tuple(sql_store::text_bytes(credential.password_hash), credential.change_password,
                                  string_list_json(credential.roles), sql_store::extra_claims_text(credential)),
            std::forward_as_tuple(credential.realm, credential.username));
    });
}

// Binds neither the hash nor the extra claims, so it also suits a caller that has not loaded them.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::update_userpass_metadata(std::string_view realm_id, std::string_view username,
                                                            bool change_password,
                                                            const std::vector<std::string>& roles) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::execute_update<Dialect>(db, Statements::update_userpass_metadata_row,
                                                  std::forward_as_tuple(change_password, string_list_json(roles)),
                                                  std::forward_as_tuple(realm_id, username));
    });
}

// Replaces the hash only while the stored one is still the hash the caller checked. If two calls
// both checked hash A and the first stores B, the second finds no row with A and returns false
// instead of overwriting B. False also covers a credential that has been deleted. The shared
// statement clears change_password in the same update.
template <class Dialect>
DbTask<bool> SqlDatabase<Dialect>::replace_checked_password(std::string_view realm_id, std::string_view username,
                                                            std::string_view checked_hash, std::string_view new_hash) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<bool> {
        ASSIGN_OR_RETURN(const std::int64_t replaced,
                         sql_store::Sql::execute_counting(db, Statements::replace_checked_password_row,
                                                          sql_store::text_bytes(new_hash), realm_id, username,
                                                          sql_store::text_bytes(checked_hash)));
        return replaced > 0;
    });
}

template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_userpass(std::string_view realm_id, std::string_view username) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<void> {
        // Kept as a callable so that the serialised and the direct path run the same statement.
        const auto remove = [&] {
            return sql_store::Sql::execute(db, Statements::delete_userpass_row, realm_id, username);
        };
        // A login of the administration realm may be the last super administrator's.
        if (realm_id == sentrel_client::models::admin_realm_id) return serialised(db, remove);
        return remove();
    });
}

// Matches the user name in every realm, the administration realm included, so it is serialised
// without a look at the realm.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_userpass_by_username(std::string_view username) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return serialised(
            db, [&] { return sql_store::Sql::execute(db, Statements::delete_userpass_rows_by_username, username); });
    });
}

template <class Dialect>
DbTask<std::vector<UserPass>> SqlDatabase<Dialect>::list_userpass_by_realm(std::string_view realm_id) {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        // Each entry carries its password hash, since the rows go through
        // listed_userpass_from_row.
        return sql_store::Sql::fetch_all(db, Statements::select_userpass_by_realm,
                                         sql_store::listed_userpass_from_row<typename Dialect::Row>, realm_id);
    });
}

template <class Dialect>
DbTask<std::vector<UserPass>> SqlDatabase<Dialect>::list_all_userpass() {
    using Statements = typename Dialect::UserPassStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_all(db, Statements::select_all_userpass,
                                         sql_store::listed_userpass_from_row<typename Dialect::Row>);
    });
}

// Gives a super administrator a working password login: it checks the administrator again, writes
// or creates the credential in the administration realm, and links the user name to the
// administrator's row if none is linked yet. The steps run in one serialised callback, since each
// relies on what the earlier ones read.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::set_admin_login(std::string_view admin_id, std::string_view username,
                                                   std::string_view password_hash) {
    using Statements = typename Dialect::UserPassStatements;
    using AdminStatements = typename Dialect::AdminStatements;
    const std::string_view admin_realm = sentrel_client::models::admin_realm_id;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return serialised(db, [&]() -> sql_store::Result<void> {
            const auto changed = [&] {
                return std::unexpected(AuthDbError::Conflict(fmt::format(
                    "administrator '{}' changed while its password was being reset; run the command again",
                    admin_id)));
            };
            ASSIGN_OR_RETURN(auto admin, sql_store::load_admin<Dialect>(db, admin_id));
            // The caller chose this administrator earlier, so the choice is tested again on the
            // row as it is now. A row linked to another user name is refused; a row with no user
            // name linked is accepted and gets the link further down.
            if (!admin || !admin->is_super_admin() || (admin->userpass && *admin->userpass != username)) {
                return changed();
            }
            // Loaded so that an existing credential keeps its roles and extra claims; only the
            // hash and the flag get new values.
            ASSIGN_OR_RETURN(auto credential,
                             sql_store::Sql::fetch_optional(db, Statements::select_userpass_with_password,
                                                            sql_store::listed_userpass_from_row<typename Dialect::Row>,
                                                            admin_realm, username));
            if (credential) {
                RETURN_IF_ERROR(sql_store::execute_update<Dialect>(
                    db, Statements::update_userpass_row,
                    std::forward_as_tuple(sql_store::text_bytes(password_hash), false,
                                          string_list_json(credential->roles), sql_store::extra_claims_text(*credential)),
                    std::forward_as_tuple(admin_realm, username)));
            } else {
                // A typed empty optional, since a bare std::nullopt would not say which type of
                // value is absent.
                const std::optional<std::string> no_claims;
                RETURN_IF_ERROR(sql_store::Sql::execute(db, Statements::insert_userpass, admin_realm, username,
                                                        sql_store::text_bytes(password_hash), false,
                                                        string_list_json({}), no_claims));
            }
            // The check above has already shown that a linked name equals the requested one, so
            // the administrator's row needs no change.
            if (admin->userpass) return {};
            // Set before the next check, so that the record tested for identities held elsewhere
            // already contains the new user name.
            admin->userpass = std::string(username);
            RETURN_IF_ERROR(sql_store::require_identities_unheld<Dialect>(db, *admin));
            // The update writes the whole row, so the loaded values go back beside the new user
            // name; leaving one out would shift the parameters after it.
            return sql_store::execute_update<Dialect>(
                db, AdminStatements::update_admin_row,
                std::forward_as_tuple(admin->userpass, admin->jwt, admin->fido2,
                                      sql_store::digital_credentials_document(*admin), admin->client_certificate,
                                      admin->totp_enabled, admin->totp_secret, admin->totp_auth_url),
                std::forward_as_tuple(admin->id));
        });
    });
}

// The returned bool is the change_password flag, not the verdict: false means the password is
// right and need not be changed. A wrong password arrives as the InvalidCredentials error, so
// callers must test for the error first.
template <class Dialect>
DbTask<bool> SqlDatabase<Dialect>::validate_userpass(std::string_view realm_id, std::string_view username,
                                                     std::string_view password) {
    using Statements = typename Dialect::UserPassStatements;
    const auto from_row = [](const typename Dialect::Row& row) -> sql_store::Result<sql_store::StoredPassword> {
        std::vector<std::uint8_t> bytes;
        sql_store::StoredPassword stored;
        RETURN_IF_ERROR(row.read(sql_store::Into{0, bytes}, sql_store::Into{1, stored.change_password}));
        ASSIGN_OR_RETURN(auto hash, sql_store::password_text(bytes));
        stored.hash = std::move(hash);
        return stored;
    };
    const auto lookup = [&](typename Dialect::Connection& db) {
        return sql_store::Sql::fetch_optional(db, Statements::select_password, from_row, realm_id, username);
    };
    // The lookup finishes before the hash is verified, so the costly Argon2 work is not done
    // inside the database callback.
    CO_ASSIGN_OR_RETURN(const auto stored,
                        co_await connected<drivers::Access::read_only>(lookup));
    // An unknown user gets the same error as a wrong password, so the result does not tell which
    // of the two was at fault.
    if (!stored) co_return std::unexpected(AuthDbError::InvalidCredentials());
    // Why a password failed (a mismatch, an unreadable stored string) stays inside the store; a
    // check that could not run is no failed password.
    const auto verified = co_await verify_password_argon2(*hashing_, stored->hash, password);
    if (!verified) {
        // Kept apart from a wrong password so that a caller can try again later instead of
        // counting a failed login.
        if (verified.error().kind() == sentrel_client::error::AuthError::Kind::ServiceUnavailable) {
            co_return std::unexpected(AuthDbError::Unavailable(verified.error().text()));
        }
        co_return std::unexpected(AuthDbError::InvalidCredentials());
    }
    co_return stored->change_password;
}

}  // namespace sentrel::database
