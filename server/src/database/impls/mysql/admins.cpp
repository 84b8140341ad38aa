// Administrators: one row of `admin` each, plus one `admin_realms` link per administered realm.

#include <utility>

#include <fmt/format.h>

#include "database/impls/mysql/mysql_access.hpp"
#include "database/impls/mysql/mysql_database.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/codec/json.hpp"

namespace sentrel {
namespace {

using namespace mysql_store;

// The values are bound by position, so the column order here must match the argument order in
// create_admin.
constexpr std::string_view insert_admin =
    "INSERT INTO admin (id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, "
    "totp_auth_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view insert_admin_realm = "INSERT INTO admin_realms (admin_id, realm_id) VALUES (?, ?)";
constexpr std::string_view select_admin_realms = "SELECT realm_id FROM admin_realms WHERE admin_id = ?";
// admin_from_row reads these columns by index, from id at 0 to totp_auth_url at 8.
// select_all_admins uses the same reader, so a column added or moved must change in both
// statements and in the reader.
constexpr std::string_view select_admin =
    "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url "
    "FROM admin WHERE id = ?";
// The id is the ninth placeholder here but the first in insert_admin, so the two argument lists
// are not interchangeable.
constexpr std::string_view update_admin_row =
    "UPDATE admin SET userpass= ?, jwt = ?, fido2 = ?, digital_credentials = ?, certificate = ?, "
    "totp_enabled = ?, totp_secret = ?, totp_auth_url = ? WHERE id = ?";
constexpr std::string_view delete_admin_realms = "DELETE FROM admin_realms WHERE admin_id = ?";
constexpr std::string_view delete_admin_row = "DELETE FROM admin WHERE id = ?";
constexpr std::string_view select_all_admins =
    "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url "
    "FROM admin ORDER BY id";

// The statement that finds administrators by their identity under a scheme; digital credentials
// match on the stored JSON text as a whole, as in the other SQL stores.
std::string_view select_admin_ids_by(AuthScheme scheme) {
    switch (scheme) {
        case AuthScheme::UsernamePassword: return "SELECT id FROM admin WHERE userpass = ?";
        case AuthScheme::Jwt: return "SELECT id FROM admin WHERE jwt = ?";
        case AuthScheme::Fido2: return "SELECT id FROM admin WHERE fido2 = ?";
        case AuthScheme::DigitalCredentials: return "SELECT id FROM admin WHERE digital_credentials = ?";
        case AuthScheme::ClientCertificate: return "SELECT id FROM admin WHERE certificate = ?";
    }
    // Reaching this is undefined behaviour, not an error result, so a new AuthScheme needs a case
    // above.
    std::unreachable();
}

// Reads column 0 alone; it serves both the realm ids and the administrator ids, whose statements
// select a single column.
Result<std::string> text_from_row(const MySqlRow& row) {
    std::string text;
    if (auto read = row.read(Into{0, text}); !read) return std::unexpected(read.error());
    return text;
}

// The row without its realm list.
Result<Admin> admin_from_row(const MySqlRow& row) {
    Admin admin;
    std::optional<std::string> digital_credentials;
    // Column 4 is read apart from the others because its JSON has to be parsed first. NULL leaves
    // the field unset, while text that does not parse fails the row, so an administrator is never
    // returned as if it had no digital credentials.
    if (auto read = row.read(Into{4, digital_credentials}); !read) return std::unexpected(read.error());
    if (digital_credentials) {
        auto parsed = sentrel_client::codec::read_json<DigitalCredentials>(*digital_credentials);
        if (!parsed) {
            return std::unexpected(
                AuthDbError::Unexpected(fmt::format("Failed to deserialize digital_credentials: {}", parsed.error())));
        }
        admin.digital_credentials = std::move(*parsed);
    }
    auto read = row.read(Into{0, admin.id}, Into{1, admin.userpass}, Into{2, admin.jwt}, Into{3, admin.fido2},
                         Into{5, admin.client_certificate}, Into{6, admin.totp_enabled}, Into{7, admin.totp_secret},
                         Into{8, admin.totp_auth_url});
    if (!read) return std::unexpected(read.error());
    return admin;
}

// Replaces the realm list only after the query succeeded; on an error `admin` keeps the list it
// had. The statement sets no order, so callers cannot rely on one.
Result<void> attach_realms(MySqlConnection& db, Admin& admin) {
    auto realms = fetch_all(db, select_admin_realms, text_from_row, admin.id);
    if (!realms) return std::unexpected(std::move(realms.error()));
    admin.realms = std::move(*realms);
    return {};
}

Result<std::optional<Admin>> load_admin(MySqlConnection& db, std::string_view admin_id) {
    auto admin = fetch_optional(db, select_admin, admin_from_row, admin_id);
    // Two cases leave here unchanged: a failed query, and a successful one that found no row.
    // Neither has realms to look up.
    if (!admin || !*admin) return admin;
    if (auto realms = attach_realms(db, **admin); !realms) return std::unexpected(std::move(realms.error()));
    return admin;
}

// An absent value is bound as NULL. find_admins_by_auth_scheme compares this text whole, so a
// change in how it is written would stop new rows from matching values spelled the old way.
std::optional<std::string> digital_credentials_text(const Admin& admin) {
    if (!admin.digital_credentials) return std::nullopt;
    return digital_credentials_json(*admin.digital_credentials);
}

// Stops at the first refusal: with realms a, b and c and b refused, a is linked and c is not
// tried. No realms is a success without a statement.
Result<void> insert_realm_links(MySqlConnection& db, const Admin& admin) {
    for (const auto& realm_id : admin.realms) {
        if (auto linked = execute(db, insert_admin_realm, admin.id, realm_id); !linked) return linked;
    }
    return {};
}

}  // namespace

template <>
DbTask<void> MySqlDatabase::create_admin(const Admin& admin) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) -> Result<void> {
        auto inserted = insert_unique(db, fmt::format("admin '{}' already exists", admin.id), insert_admin, admin.id,
                                      admin.userpass, admin.jwt, admin.fido2, digital_credentials_text(admin),
                                      admin.client_certificate, admin.totp_enabled, admin.totp_secret,
                                      admin.totp_auth_url);
        // Returning before the links keeps a create with a taken id from adding realms to the
        // administrator that already has it.
        if (!inserted) return inserted;
        return insert_realm_links(db, admin);
    });
}

template <>
DbTask<std::optional<Admin>> MySqlDatabase::get_admin(std::string_view admin_id) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) { return load_admin(db, admin_id); });
}

// Statement by statement: a refused realm link leaves the row and the links before it changed.
template <>
DbTask<void> MySqlDatabase::update_admin(const Admin& admin) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) -> Result<void> {
        auto updated = execute(db, update_admin_row, admin.userpass, admin.jwt, admin.fido2,
                               digital_credentials_text(admin), admin.client_certificate, admin.totp_enabled,
                               admin.totp_secret, admin.totp_auth_url, admin.id);
        if (!updated) return updated;
        // The links are replaced, not compared: going from realms a and b to b and c deletes both
        // rows and inserts b and c. An empty list therefore removes every link.
        if (auto unlinked = execute(db, delete_admin_realms, admin.id); !unlinked) return unlinked;
        return insert_realm_links(db, admin);
    });
}

template <>
DbTask<void> MySqlDatabase::delete_admin(std::string_view admin_id) {
    co_return co_await with_connection(
        pool_, [&](MySqlConnection& db) { return execute(db, delete_admin_row, admin_id); });
}

template <>
DbTask<std::vector<Admin>> MySqlDatabase::list_admins() {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) -> Result<std::vector<Admin>> {
        auto admins = fetch_all(db, select_all_admins, admin_from_row);
        if (!admins) return admins;
        // The rows are all in memory before this loop runs further statements on the same
        // connection. It takes one query per administrator, so three administrators cost four
        // statements in total.
        for (auto& admin : *admins) {
            if (auto realms = attach_realms(db, admin); !realms) return std::unexpected(std::move(realms.error()));
        }
        return admins;
    });
}

template <>
DbTask<std::vector<Admin>> MySqlDatabase::find_admins_by_auth_scheme(AuthScheme scheme, std::string_view value) {
    co_return co_await with_connection(pool_, [&](MySqlConnection& db) -> Result<std::vector<Admin>> {
        auto ids = fetch_all(db, select_admin_ids_by(scheme), text_from_row, value);
        if (!ids) return std::unexpected(std::move(ids.error()));
        std::vector<Admin> admins;
        // The first query yields only ids; load_admin then builds each record with its realms. No
        // match gives an empty list, and one failed load discards those already collected.
        for (const auto& id : *ids) {
            auto admin = load_admin(db, id);
            if (!admin) return std::unexpected(std::move(admin.error()));
            // An administrator deleted between the two queries comes back empty and is left out.
            if (*admin) admins.push_back(std::move(**admin));
        }
        return admins;
    });
}

}  // namespace sentrel
