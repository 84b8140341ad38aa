// Username and password credentials: one row of `userpass` each, the PHC string as a BLOB, roles
// and extra claims as JSON text.

#include <fmt/format.h>

#include "database/impls/sqlite/sqlite_access.hpp"
#include "database/impls/sqlite/sqlite_database.hpp"
#include "database/passwords.hpp"
#include "database/stored_json.hpp"
#include "sentrel_client/codec/utf8.hpp"

namespace sentrel {
namespace {

using namespace sqlite_store;

// The six placeholders are bound by position in create_userpass, so the column list and that call
// must change together.
constexpr std::string_view insert_userpass =
    "INSERT INTO userpass (realm, username, password, change_password, roles, extra_claims)\n"
    "VALUES (?, ?, ?, ?, ?, ?)";
// Leaves the password out, so get_userpass returns a credential without its hash. The missing
// column also shifts the later ones: roles is column 3 here but 4 in the listings.
constexpr std::string_view select_userpass =
    "SELECT realm, username, change_password, roles, extra_claims\nFROM userpass\nWHERE realm = ? AND username = ?";
// Overwrites every column outside the key; a credential without extra claims therefore sets the
// stored ones to NULL.
constexpr std::string_view update_userpass_row =
    "UPDATE userpass\nSET password = ?, change_password = ?, roles = ?, extra_claims = ?\n"
    "WHERE realm = ? AND username = ?";
// Leaves the password and the extra claims as they are.
constexpr std::string_view update_userpass_metadata_row =
    "UPDATE userpass\nSET change_password = ?, roles = ?\nWHERE realm = ? AND username = ?";
constexpr std::string_view delete_userpass_row = "DELETE FROM userpass\nWHERE realm = ? AND username = ?";
// Has no realm condition: it removes this username's credentials from every realm.
constexpr std::string_view delete_userpass_rows_by_username = "DELETE FROM userpass\nWHERE username = ?";
// Must select the same columns in the same order as select_all_userpass, because
// listed_userpass_from_row reads both by number.
constexpr std::string_view select_userpass_by_realm =
    "SELECT realm, username, password, change_password, roles, extra_claims\nFROM userpass\nWHERE realm = ?\n"
    "ORDER BY username";
constexpr std::string_view select_all_userpass =
    "SELECT realm, username, password, change_password, roles, extra_claims\nFROM userpass\n"
    "ORDER BY realm, username";
constexpr std::string_view select_password =
    "SELECT password, change_password\nFROM userpass\nWHERE realm = ? AND username = ?";

// A view without a copy, so the text must outlive the statement's use of it. Passing bytes selects
// the BLOB binding; a string_view would be bound as TEXT.
ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The column is a BLOB, so SQLite does not vouch for its encoding; the check keeps invalid bytes
// out of the std::string handed on as a hash.
Result<std::string> password_text(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!sentrel_client::codec::is_valid_utf8(text)) {
        return std::unexpected(AuthDbError::Unexpected("stored password hash is not valid UTF-8"));
    }
    return text;
}

// Roles (an unreadable column parses as the empty text, and so fails) and the optional extra
// claims; `username` names the credential in the error texts.
Result<void> read_claims(const SqliteRow& row, int roles_column, int extra_claims_column,
                         std::string_view username, UserPass& credential) {
    auto roles = parse_roles(row.text_or_nothing(roles_column).value_or(""), username);
    if (!roles) return std::unexpected(std::move(roles.error()));
    credential.roles = std::move(*roles);
    // NULL leaves the credential's claims unset, whereas a text, even an empty one, goes to the
    // parser and may fail there.
    std::optional<std::string> extra_claims;
    if (auto read = row.read(Into{extra_claims_column, extra_claims}); !read) return read;
    if (extra_claims) {
        auto claims = parse_extra_claims(*extra_claims, username);
        if (!claims) return std::unexpected(std::move(claims.error()));
        credential.extra_claims = std::move(*claims);
    }
    return {};
}

// realm, username, password, change_password, roles, extra_claims: with the stored PHC string.
Result<UserPass> listed_userpass_from_row(const SqliteRow& row) {
    UserPass credential;
    // The claims are read first, so a row with both bad roles and a bad password reports the
    // roles. The username is fetched separately for the error text, since the credential's own
    // field is not filled yet.
    if (auto read = read_claims(row, 4, 5, row.text_or_nothing(1).value_or(""), credential); !read) {
        return std::unexpected(read.error());
    }
    std::vector<std::uint8_t> password;
    // The read stops at the first column that fails, and the unfinished credential is then
    // dropped.
    auto read = row.read(Into{2, password}, Into{0, credential.realm}, Into{1, credential.username});
    if (!read) return std::unexpected(read.error());
    auto hash = password_text(password);
    if (!hash) return std::unexpected(std::move(hash.error()));
    credential.password_hash = std::move(*hash);
    if (auto flag = row.read(Into{3, credential.change_password}); !flag) return std::unexpected(flag.error());
    return credential;
}

// The counterpart of read_claims: absent claims become an absent optional, which binds NULL and
// reads back as absent.
std::optional<std::string> extra_claims_text(const UserPass& credential) {
    if (!credential.extra_claims) return std::nullopt;
    return extra_claims_json(*credential.extra_claims);
}

// Holds both columns of select_password, so one query serves the password check and the change
// flag.
struct StoredPassword {
    std::string hash;
    bool change_password = false;
};

}  // namespace

// The credential is held by reference across the wait for a connection, so the caller must keep it
// alive until the task ends. A second row for the same realm and username is reported as Conflict
// rather than as a query error.
template <>
DbTask<void> SqliteDatabase::create_userpass(const UserPass& credential) {
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        return insert_unique(
            db,
            fmt::format("credentials for '{}' already exist in realm '{}'", credential.username, credential.realm),
            insert_userpass, credential.realm, credential.username, text_bytes(credential.password_hash),
            credential.change_password, string_list_json(credential.roles), extra_claims_text(credential));
    });
}

template <>
DbTask<std::optional<UserPass>> SqliteDatabase::get_userpass(std::string_view realm_id, std::string_view username) {
    const auto from_row = [&](const SqliteRow& row) -> Result<UserPass> {
        UserPass credential;
        // Columns 3 and 4 follow select_userpass. The requested username is at hand, so the error
        // texts can use it without reading the row.
        if (auto read = read_claims(row, 3, 4, username, credential); !read) return std::unexpected(read.error());
        auto read = row.read(Into{0, credential.realm}, Into{1, credential.username},
                             Into{2, credential.change_password});
        if (!read) return std::unexpected(read.error());
        return credential;
    };
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        return fetch_optional(db, select_userpass, from_row, realm_id, username);
    });
}

template <>
DbTask<void> SqliteDatabase::update_userpass(const UserPass& credential) {
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        // Arguments follow the placeholders: the four new values first, then realm and username
        // for the WHERE clause. No matching row means nothing is written; this never inserts.
        return execute(db, update_userpass_row, text_bytes(credential.password_hash), credential.change_password,
                       string_list_json(credential.roles), extra_claims_text(credential), credential.realm,
                       credential.username);
    });
}

template <>
DbTask<void> SqliteDatabase::update_userpass_metadata(std::string_view realm_id, std::string_view username,
                                                      bool change_password, const std::vector<std::string>& roles) {
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        return execute(db, update_userpass_metadata_row, change_password, string_list_json(roles), realm_id, username);
    });
}

template <>
DbTask<void> SqliteDatabase::delete_userpass(std::string_view realm_id, std::string_view username) {
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return execute(db, delete_userpass_row, realm_id, username); });
}

template <>
DbTask<void> SqliteDatabase::delete_userpass_by_username(std::string_view username) {
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return execute(db, delete_userpass_rows_by_username, username); });
}

template <>
DbTask<std::vector<UserPass>> SqliteDatabase::list_userpass_by_realm(std::string_view realm_id) {
    co_return co_await with_connection(pool_, [&](SqliteConnection& db) {
        // One unreadable row fails the whole listing, because fetch_all stops at the first
        // conversion error.
        return fetch_all(db, select_userpass_by_realm, listed_userpass_from_row, realm_id);
    });
}

template <>
DbTask<std::vector<UserPass>> SqliteDatabase::list_all_userpass() {
    co_return co_await with_connection(
        pool_, [&](SqliteConnection& db) { return fetch_all(db, select_all_userpass, listed_userpass_from_row); });
}

// Success means the password is right, and the bool tells whether it must be changed. A wrong
// password is an InvalidCredentials error, never false.
template <>
DbTask<bool> SqliteDatabase::validate_userpass(std::string_view realm_id, std::string_view username,
                                               std::string_view password) {
    const auto from_row = [](const SqliteRow& row) -> Result<StoredPassword> {
        std::vector<std::uint8_t> bytes;
        StoredPassword stored;
        if (auto read = row.read(Into{0, bytes}, Into{1, stored.change_password}); !read) {
            return std::unexpected(read.error());
        }
        auto hash = password_text(bytes);
        if (!hash) return std::unexpected(std::move(hash.error()));
        stored.hash = std::move(*hash);
        return stored;
    };
    // The connection is needed just for this lookup; the Argon2 check comes after it and so does
    // not occupy one while it computes.
    auto stored = co_await with_connection(pool_, [&](SqliteConnection& db) {
        return fetch_optional(db, select_password, from_row, realm_id, username);
    });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // An unknown user gives the same error as a wrong password, so the answer does not tell the
    // caller which of the two it was.
    if (!*stored) co_return std::unexpected(AuthDbError::InvalidCredentials());
    // Why a password failed (a mismatch, an unreadable stored string) stays inside the store.
    if (!co_await verify_password_argon2((*stored)->hash, password)) {
        co_return std::unexpected(AuthDbError::InvalidCredentials());
    }
    co_return (*stored)->change_password;
}

}  // namespace sentrel
