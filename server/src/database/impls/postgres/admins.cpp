// Administrators: one row of `admin` each, plus one `admin_realms` link per administered realm.

#include <utility>

#include <fmt/format.h>

#include "database/impls/postgres/json_documents.hpp"
#include "database/impls/postgres/postgres_access.hpp"
#include "database/impls/postgres/postgres_database.hpp"
#include "sentrel_client/codec/json.hpp"

namespace sentrel {
namespace {

using namespace postgres_store;

// The nine values are bound by position, in the same order as in update_admin_row, so a new column
// has to be added to both statements and to both argument lists.
constexpr std::string_view insert_admin =
    "INSERT INTO admin (id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, "
    "totp_auth_url) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
constexpr std::string_view insert_admin_realm = "INSERT INTO admin_realms (admin_id, realm_id) VALUES ($1, $2)";
// There is no ORDER BY, so the order of an administrator's realms is not fixed.
constexpr std::string_view select_admin_realms = "SELECT realm_id FROM admin_realms WHERE admin_id = $1";
// admin_from_row reads these columns by position, from 0 for id to 8 for totp_auth_url.
// select_all_admins has to keep the same list, since it goes through the same function.
constexpr std::string_view select_admin =
    "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url "
    "FROM admin WHERE id = $1";
constexpr std::string_view update_admin_row =
    "UPDATE admin SET userpass= $2, jwt = $3, fido2 = $4, digital_credentials = $5, certificate = $6, "
    "totp_enabled = $7, totp_secret = $8, totp_auth_url = $9 WHERE id = $1";
// Removes the links only; update_admin runs it before writing the new set.
constexpr std::string_view delete_admin_realms = "DELETE FROM admin_realms WHERE admin_id = $1";
constexpr std::string_view delete_admin_row = "DELETE FROM admin WHERE id = $1";
constexpr std::string_view select_all_admins =
    "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url "
    "FROM admin ORDER BY id";
// Digital credentials are a whole identity: the stored map must equal the one searched for.
constexpr std::string_view select_admin_ids_by_digital_credentials =
    "SELECT id FROM admin WHERE digital_credentials = $1";

// The statement that finds administrators by a text identity under a scheme.
std::string_view select_admin_ids_by(AuthScheme scheme) {
    // Each scheme has its own column, and the column name is part of a fixed text because a
    // placeholder can stand for a value but not for a column.
    switch (scheme) {
        case AuthScheme::UsernamePassword: return "SELECT id FROM admin WHERE userpass = $1";
        case AuthScheme::Jwt: return "SELECT id FROM admin WHERE jwt = $1";
        case AuthScheme::Fido2: return "SELECT id FROM admin WHERE fido2 = $1";
        case AuthScheme::DigitalCredentials: return select_admin_ids_by_digital_credentials;
        case AuthScheme::ClientCertificate: return "SELECT id FROM admin WHERE certificate = $1";
    }
    // Reaching this is undefined behaviour, so a new scheme needs its own case above before any
    // caller passes it.
    std::unreachable();
}

// Reads column 0 only, which serves both the realm ids of a link query and the administrator ids
// of a search.
Result<std::string> text_from_row(const PgRow& row) {
    std::string text;
    if (auto read = row.read(Into{0, text}); !read) return std::unexpected(read.error());
    return text;
}

// The row without its realm list.
Result<Admin> admin_from_row(const PgRow& row) {
    Admin admin;
    // Position 4 is left out on purpose: it holds the JSON document of the digital credentials,
    // which is read and parsed separately below.
    auto read = row.read(Into{0, admin.id}, Into{1, admin.userpass}, Into{2, admin.jwt}, Into{3, admin.fido2},
                         Into{5, admin.client_certificate}, Into{6, admin.totp_enabled}, Into{7, admin.totp_secret},
                         Into{8, admin.totp_auth_url});
    if (!read) return std::unexpected(read.error());
    auto digital_credentials = row.json(4);
    if (!digital_credentials) return std::unexpected(std::move(digital_credentials.error()));
    // Without a document the member stays unset, which is not the same as an empty map of
    // credentials.
    if (*digital_credentials) {
        auto parsed = digital_credentials_from_document(**digital_credentials);
        // A stored document that does not parse fails the whole row instead of yielding an
        // administrator who silently lacks that identity.
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        admin.digital_credentials = std::move(*parsed);
    }
    return admin;
}

// Fills in what admin_from_row leaves out, with a second query on the same connection. An
// administrator without links gets an empty list, not an error.
Result<void> attach_realms(PostgresConnection& db, Admin& admin) {
    auto realms = fetch_all(db, select_admin_realms, text_from_row, admin.id);
    if (!realms) return std::unexpected(std::move(realms.error()));
    admin.realms = std::move(*realms);
    return {};
}

Result<std::optional<Admin>> load_admin(PostgresConnection& db, std::string_view admin_id) {
    auto admin = fetch_optional(db, select_admin, admin_from_row, admin_id);
    // Covers two cases with one return: a failed query passes its error on, and a missing row
    // passes on the empty optional. Only a found administrator goes on to the realm query.
    if (!admin || !*admin) return admin;
    if (auto realms = attach_realms(db, **admin); !realms) return std::unexpected(std::move(realms.error()));
    return admin;
}

// Used by both create_admin and update_admin, so the two store the same form. Unset credentials
// give a default Jsonb, not the document of an empty map.
Jsonb digital_credentials_document(const Admin& admin) {
    if (!admin.digital_credentials) return {};
    return {digital_credentials_json(*admin.digital_credentials)};
}

// Inserts one link at a time and stops at the first error. In update_admin that error leads to a
// return before the commit.
Result<void> insert_realm_links(PostgresConnection& db, const Admin& admin) {
    for (const auto& realm_id : admin.realms) {
        if (auto linked = execute(db, insert_admin_realm, admin.id, realm_id); !linked) return linked;
    }
    return {};
}

// For digital credentials the value is JSON text, not a plain name. It is parsed and written again
// by digital_credentials_json, the function that also produces the stored document, so spacing in
// the caller's text plays no part in the comparison.
Result<std::vector<std::string>> admin_ids_by(PostgresConnection& db, AuthScheme scheme, std::string_view value) {
    if (scheme != AuthScheme::DigitalCredentials) return fetch_all(db, select_admin_ids_by(scheme), text_from_row, value);
    // A value that is no map of digital credentials is nobody's identity.
    auto credentials = sentrel_client::codec::read_json<DigitalCredentials>(value);
    if (!credentials) return std::vector<std::string>{};
    return fetch_all(db, select_admin_ids_by_digital_credentials, text_from_row,
                     Jsonb{digital_credentials_json(*credentials)});
}

}  // namespace

// The administrator's row goes in first, because each link names its id. For the id "alice" the
// message handed to insert_unique reads "admin 'alice' already exists".
template <>
DbTask<void> PostgresDatabase::create_admin(const Admin& admin) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) -> Result<void> {
        auto inserted = insert_unique(db, fmt::format("admin '{}' already exists", admin.id), insert_admin, admin.id,
                                      admin.userpass, admin.jwt, admin.fido2, digital_credentials_document(admin),
                                      admin.client_certificate, admin.totp_enabled, admin.totp_secret,
                                      admin.totp_auth_url);
        // A refused row ends the call here, so no links are added to an administrator who already
        // had the id.
        if (!inserted) return inserted;
        return insert_realm_links(db, admin);
    });
}

// An unknown id is an empty optional, not an error.
template <>
DbTask<std::optional<Admin>> PostgresDatabase::get_admin(std::string_view admin_id) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) { return load_admin(db, admin_id); });
}

// One transaction, so that a refused realm link leaves the administrator as it was instead of
// without any realm.
template <>
DbTask<void> PostgresDatabase::update_admin(const Admin& admin) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) -> Result<void> {
        // Every return before the commit at the end leaves the transaction uncommitted, so a new
        // step that writes has to go between the two.
        auto transaction = Transaction::begin(db);
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        auto updated = execute(db, update_admin_row, admin.id, admin.userpass, admin.jwt, admin.fido2,
                               digital_credentials_document(admin), admin.client_certificate, admin.totp_enabled,
                               admin.totp_secret, admin.totp_auth_url);
        if (!updated) return updated;
        // The links are replaced, not compared: going from realms a and b to b and c deletes both
        // old links and then inserts b and c. Deleting first keeps the link to b from being
        // inserted beside its old copy.
        if (auto unlinked = execute(db, delete_admin_realms, admin.id); !unlinked) return unlinked;
        if (auto linked = insert_realm_links(db, admin); !linked) return linked;
        // The commit's own result is the result of the call, so a failure at this last step
        // reaches the caller too.
        return transaction->commit();
    });
}

template <>
DbTask<void> PostgresDatabase::delete_admin(std::string_view admin_id) {
    co_return co_await with_connection(
        pool_, [&](PostgresConnection& db) { return execute(db, delete_admin_row, admin_id); });
}

// Runs one query for the rows and one more per administrator for the realms, so ten administrators
// take eleven queries. The order by id comes from the statement.
template <>
DbTask<std::vector<Admin>> PostgresDatabase::list_admins() {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) -> Result<std::vector<Admin>> {
        auto admins = fetch_all(db, select_all_admins, admin_from_row);
        if (!admins) return admins;
        for (auto& admin : *admins) {
            // One failed realm query fails the whole list; a partial list is not returned.
            if (auto realms = attach_realms(db, admin); !realms) return std::unexpected(std::move(realms.error()));
        }
        return admins;
    });
}

// Works in two steps: the search yields ids only, then load_admin fetches each administrator with
// the realms. No match gives an empty vector.
template <>
DbTask<std::vector<Admin>> PostgresDatabase::find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) {
    co_return co_await with_connection(pool_, [&](PostgresConnection& db) -> Result<std::vector<Admin>> {
        auto ids = admin_ids_by(db, scheme, value);
        if (!ids) return std::unexpected(std::move(ids.error()));
        std::vector<Admin> admins;
        for (const auto& id : *ids) {
            auto admin = load_admin(db, id);
            if (!admin) return std::unexpected(std::move(admin.error()));
            // The row may have been deleted since its id was found; such an id is skipped and is
            // not an error.
            if (*admin) admins.push_back(std::move(**admin));
        }
        return admins;
    });
}

}  // namespace sentrel
