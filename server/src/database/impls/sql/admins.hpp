/*
 * Stores administrators for whichever SQL dialect the class template is instantiated with. Each
 * storage method hands `connected` a callback, and the templates in `sql_store` do the statement
 * work on the connection it receives. A full record is put together in two steps: the `admin` row
 * first, then the realm ids linked to it. Creating and updating run inside `serialised` and look
 * for other holders of the record's identities before they write. `write_admins` groups several
 * such calls by passing its callback a second database object built on a single lease.
 */
#pragma once
// Administrators: one row of `admin` each, plus one `admin_realms` link per administered realm.
// The dialect says how the digital credentials column reads and whether it is searched as a
// JSON document or as the stored text.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/impls/sql/admin_writes.hpp"
#include "database/impls/sql/sql_access.hpp"
#include "database/impls/sql/sql_database.hpp"
#include "database/impls/sql/updates.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/codec/json.hpp"

namespace sentrel::database {
namespace sql_store {

// Reads column 0 alone, which is why both the realm id query and the administrator id queries can
// use it.
template <class Row>
Result<std::string> text_from_row(const Row& row) {
    std::string text;
    RETURN_IF_ERROR(row.read(Into{0, text}));
    return text;
}

// The row without its realm list.
template <class Dialect>
Result<Admin> admin_from_row(const typename Dialect::Row& row) {
    Admin admin;
    // The positions follow the column order of `select_admin` and `select_all_admins`, so a column
    // moved there must be renumbered here. Column 4 is left out because the dialect settles how it
    // is read.
    RETURN_IF_ERROR(row.read(Into{0, admin.id}, Into{1, admin.userpass}, Into{2, admin.jwt}, Into{3, admin.fido2},
                             Into{5, admin.client_certificate}, Into{6, admin.totp_enabled},
                             Into{7, admin.totp_secret}, Into{8, admin.totp_auth_url}));
    ASSIGN_OR_RETURN(const auto digital_credentials, row.json(4));
    // Without a document the field stays unset. A document that the dialect cannot parse fails the
    // whole row, so the record does not pass for one without credentials.
    if (digital_credentials) {
        ASSIGN_OR_RETURN(admin.digital_credentials, Dialect::parse_digital_credentials(*digital_credentials));
    }
    return admin;
}

// Looks the links up by `admin.id`, so the row must have been read first. The query states no
// order, so nothing should depend on the order of `realms`.
template <class Dialect>
Result<void> attach_realms(typename Dialect::Connection& db, Admin& admin) {
    using Statements = typename Dialect::AdminStatements;
    ASSIGN_OR_RETURN(admin.realms, Sql::fetch_all(db, Statements::select_admin_realms,
                                                  text_from_row<typename Dialect::Row>, admin.id));
    return {};
}

// An unknown id gives an empty optional, not an error, and the realm query is then skipped.
template <class Dialect>
Result<std::optional<Admin>> load_admin(typename Dialect::Connection& db, std::string_view admin_id) {
    using Statements = typename Dialect::AdminStatements;
    ASSIGN_OR_RETURN(auto admin, Sql::fetch_optional(db, Statements::select_admin, admin_from_row<Dialect>, admin_id));
    if (admin) {
        RETURN_IF_ERROR(attach_realms<Dialect>(db, *admin));
    }
    return admin;
}

// Gives the insert and the update a value to bind in the credentials position in either case: an
// empty `Json` when the administrator has no credentials.
inline Json digital_credentials_document(const Admin& admin) {
    if (!admin.digital_credentials) return {};
    return {digital_credentials_json(*admin.digital_credentials)};
}

// Stops at the first refused link. With realms {a, b} and b refused, the link to a is already
// written when the error returns, so callers run this inside `serialised` to have it undone as
// well.
template <class Dialect>
Result<void> insert_realm_links(typename Dialect::Connection& db, const Admin& admin) {
    using Statements = typename Dialect::AdminStatements;
    for (const auto& realm_id : admin.realms) {
        RETURN_IF_ERROR(Sql::execute(db, Statements::insert_admin_realm, admin.id, realm_id));
    }
    return {};
}

// The ids of the administrators whose identity under `scheme` is `value`. Digital credentials are
// a whole identity: the stored map must equal the one searched for, as a document where the
// dialect compares documents (a value that is no map is then nobody's identity), else as text.
template <class Dialect>
Result<std::vector<std::string>> admin_ids_by(typename Dialect::Connection& db, AuthScheme scheme,
                                              std::string_view value) {
    using Statements = typename Dialect::AdminStatements;
    // The key's type is left open because most schemes search by text, while a dialect that
    // compares documents passes a `Json`.
    const auto by = [&](std::string_view sql, const auto& key) {
        return Sql::fetch_all(db, sql, text_from_row<typename Dialect::Row>, key);
    };
    switch (scheme) {
        case AuthScheme::UsernamePassword: return by(Statements::select_admin_ids_by_userpass, value);
        case AuthScheme::Jwt: return by(Statements::select_admin_ids_by_jwt, value);
        case AuthScheme::Fido2: return by(Statements::select_admin_ids_by_fido2, value);
        case AuthScheme::ClientCertificate: return by(Statements::select_admin_ids_by_certificate, value);
        case AuthScheme::DigitalCredentials: break;
    }
    if constexpr (Dialect::digital_credentials_are_documents) {
        // The value is decoded and written out again before it is bound, so spacing in the
        // incoming text has no influence on the match.
        auto credentials = sentrel_client::codec::read_json<DigitalCredentials>(value);
        if (!credentials) return std::vector<std::string>{};
        return by(Statements::select_admin_ids_by_digital_credentials, Json{digital_credentials_json(*credentials)});
    } else {
        return by(Statements::select_admin_ids_by_digital_credentials, value);
    }
}

// Conflict when a record other than `admin.id` holds one of the record's identities; the same
// lookup as the session's decides what counts as the same identity.
template <class Dialect>
Result<void> require_identities_unheld(typename Dialect::Connection& db, const Admin& admin) {
    // The answer describes the table at the time of the lookup. Both callers therefore run this
    // inside `serialised`, ahead of their own write.
    for (const auto& [scheme, value] : admin_identities(admin)) {
        ASSIGN_OR_RETURN(const auto holders, admin_ids_by<Dialect>(db, scheme, value));
        // The record's own id does not count, or an update that keeps its identities would collide
        // with itself. For admin `a`, holders {a} pass and {a, b} give a conflict.
        if (std::ranges::any_of(holders, [&](const std::string& holder) { return holder != admin.id; })) {
            return std::unexpected(AuthDbError::Conflict(std::string(identity_taken)));
        }
    }
    return {};
}

}  // namespace sql_store

// The write's steps run on one lease, whose deadline bounds the whole write. A step that fails
// to end the transaction leaves it open, and the lease then closes its connection, which undoes it.
template <class Dialect>
AdminWriteTask SqlDatabase<Dialect>::write_admins(AdminWrite write) {
    // With a transaction already open, the callback gets this same object: a nested write joins
    // the outer one, which alone ends the transaction.
    if (transaction_) co_return co_await write(*this);
    const auto no_connection = [](drivers::SqlError error) {
        return to_auth_error(sql_store::Sql::failed(std::move(error)));
    };
    CO_ASSIGN_OR_RETURN(Lease lease, co_await pool_.acquire(), no_connection);
    // The number returned here must be kept across the callback, because `end_admin_write` takes
    // it back.
    CO_ASSIGN_OR_RETURN(const std::int64_t logins_before,
                        co_await lease.run([](Connection& db) { return sql_store::begin_admin_write<Dialect>(db); }),
                        to_auth_error);
    // `within` is a local of this coroutine, so the callback must not keep a reference to it after
    // it completes.
    SqlDatabase within(pool_, *hashing_, lease);
    auto written = co_await write(within);
    // Runs after a failed callback too; the last argument tells it which outcome to end the
    // transaction with.
    auto ended = co_await lease.run([&](Connection& db) {
        return sql_store::end_admin_write<Dialect>(db, logins_before, written.has_value());
    });
    // The callback's error comes first: if ending the transaction fails as well, the caller still
    // learns why the write itself failed.
    if (!written) co_return written;
    if (!ended) co_return std::unexpected(to_auth_error(std::move(ended.error())));
    co_return std::expected<void, sentrel_client::error::AuthError>{};
}

// The task refers to `admin` without copying it, so the caller must keep the record alive until
// the task has finished.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::create_admin(const Admin& admin) {
    using Statements = typename Dialect::AdminStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return serialised(db, [&]() -> sql_store::Result<void> {
            RETURN_IF_ERROR(sql_store::require_identities_unheld<Dialect>(db, admin));
            // The identity check passes over a holder with the same id, so an id already in use is
            // left for this insert to report. The links follow last because they refer to this
            // row's id.
            RETURN_IF_ERROR(sql_store::Sql::insert_unique(
                db, AuthDbError::Conflict(fmt::format("admin '{}' already exists", admin.id)), Statements::insert_admin,
                admin.id, admin.userpass, admin.jwt, admin.fido2, sql_store::digital_credentials_document(admin),
                admin.client_certificate, admin.totp_enabled, admin.totp_secret, admin.totp_auth_url));
            return sql_store::insert_realm_links<Dialect>(db, admin);
        });
    });
}

template <class Dialect>
DbTask<std::optional<Admin>> SqlDatabase<Dialect>::get_admin(std::string_view admin_id) {
    co_return co_await connected(
        [&](typename Dialect::Connection& db) { return sql_store::load_admin<Dialect>(db, admin_id); });
}

// One transaction, so that a refused realm link leaves the administrator as it was instead of
// without any realm.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::update_admin(const Admin& admin) {
    using Statements = typename Dialect::AdminStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return serialised(db, [&]() -> sql_store::Result<void> {
            RETURN_IF_ERROR(sql_store::require_identities_unheld<Dialect>(db, admin));
            // The values to set and the key travel in separate tuples. Both hold references, one
            // of them to the temporary credentials document, so they must be used up within this
            // expression.
            RETURN_IF_ERROR(sql_store::execute_update<Dialect>(
                db, Statements::update_admin_row,
                std::forward_as_tuple(admin.userpass, admin.jwt, admin.fido2,
                                      sql_store::digital_credentials_document(admin), admin.client_certificate,
                                      admin.totp_enabled, admin.totp_secret, admin.totp_auth_url),
                std::forward_as_tuple(admin.id)));
            // The links are replaced as a whole. Going from {a, b} to {b, c} deletes two rows and
            // inserts two, so b never meets its own old link.
            RETURN_IF_ERROR(sql_store::Sql::execute(db, Statements::delete_admin_realms, admin.id));
            return sql_store::insert_realm_links<Dialect>(db, admin);
        });
    });
}

// Does not count the deleted rows, so an unknown id is not told apart from a deleted one.
template <class Dialect>
DbTask<void> SqlDatabase<Dialect>::delete_admin(std::string_view admin_id) {
    using Statements = typename Dialect::AdminStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) {
        return serialised(db, [&] { return sql_store::Sql::execute(db, Statements::delete_admin_row, admin_id); });
    });
}

template <class Dialect>
DbTask<std::vector<Admin>> SqlDatabase<Dialect>::list_admins() {
    using Statements = typename Dialect::AdminStatements;
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<std::vector<Admin>> {
        // The rows are collected before the first realm query runs. The listing costs one
        // statement plus one per administrator, so 50 administrators take 51.
        ASSIGN_OR_RETURN(auto admins, sql_store::Sql::fetch_all(db, Statements::select_all_admins,
                                                                sql_store::admin_from_row<Dialect>));
        for (auto& admin : admins) RETURN_IF_ERROR(sql_store::attach_realms<Dialect>(db, admin));
        return admins;
    });
}

template <class Dialect>
DbTask<std::vector<Admin>> SqlDatabase<Dialect>::find_admins_by_auth_scheme(AuthScheme scheme,
                                                                            std::string_view value) {
    co_return co_await connected([&](typename Dialect::Connection& db) -> sql_store::Result<std::vector<Admin>> {
        ASSIGN_OR_RETURN(const auto ids, sql_store::admin_ids_by<Dialect>(db, scheme, value));
        std::vector<Admin> admins;
        for (const auto& id : ids) {
            ASSIGN_OR_RETURN(auto admin, sql_store::load_admin<Dialect>(db, id));
            // An administrator deleted between the id query and this load is left out of the
            // result and does not fail the search.
            if (admin) admins.push_back(std::move(*admin));
        }
        return admins;
    });
}

}  // namespace sentrel::database
