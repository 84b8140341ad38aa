/*
 * Holds the SQL for the `admin` and `admin_realms` tables as compile-time text. Values are bound
 * by position, so the placeholders and the arguments at the call sites must change together, as
 * must the selected columns and the indexes in `admin_from_row`. The identity lookups return ids
 * only, and the full record is then loaded by id.
 */
#pragma once
// The statements of the administrators, in the text every backend takes.

#include <string_view>

namespace sentrel::database::sql_store {

struct AdminStatements {
    static constexpr std::string_view insert_admin =
        "INSERT INTO admin (id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, "
        "totp_auth_url)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view insert_admin_realm = "INSERT INTO admin_realms (admin_id, realm_id)\nVALUES (?, ?)";
    static constexpr std::string_view select_admin_realms = "SELECT realm_id\nFROM admin_realms\nWHERE admin_id = ?";
    static constexpr std::string_view select_admin =
        "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url\n"
        "FROM admin\nWHERE id = ?";
    // Leaves the `admin` row in place; an update runs this before it inserts the new list.
    static constexpr std::string_view delete_admin_realms = "DELETE FROM admin_realms WHERE admin_id = ?";
    static constexpr std::string_view delete_admin_row = "DELETE FROM admin WHERE id = ?";
    static constexpr std::string_view select_all_admins =
        "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url\n"
        "FROM admin\nORDER BY id";
    // Like the other identity lookups, this sets no limit, so callers must expect several ids.
    static constexpr std::string_view select_admin_ids_by_userpass = "SELECT id FROM admin WHERE userpass = ?";
    static constexpr std::string_view select_admin_ids_by_jwt = "SELECT id FROM admin WHERE jwt = ?";
    static constexpr std::string_view select_admin_ids_by_fido2 = "SELECT id FROM admin WHERE fido2 = ?";
    static constexpr std::string_view select_admin_ids_by_digital_credentials =
        "SELECT id FROM admin WHERE digital_credentials = ?";
    static constexpr std::string_view select_admin_ids_by_certificate = "SELECT id FROM admin WHERE certificate = ?";
};

}  // namespace sentrel::database::sql_store
