#pragma once
// The statements of the administrators and their realm links on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct AdminStatements {
    static constexpr std::string_view insert_admin =
        "INSERT INTO admin (id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, "
        "totp_auth_url) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
    static constexpr std::string_view insert_admin_realm =
        "INSERT INTO admin_realms (admin_id, realm_id) VALUES ($1, $2)";
    static constexpr std::string_view select_admin_realms = "SELECT realm_id FROM admin_realms WHERE admin_id = $1";
    static constexpr std::string_view select_admin =
        "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url "
        "FROM admin WHERE id = $1";
    static constexpr std::string_view update_admin_row =
        "UPDATE admin SET userpass= $2, jwt = $3, fido2 = $4, digital_credentials = $5, certificate = $6, "
        "totp_enabled = $7, totp_secret = $8, totp_auth_url = $9 WHERE id = $1";
    static constexpr std::string_view delete_admin_realms = "DELETE FROM admin_realms WHERE admin_id = $1";
    static constexpr std::string_view delete_admin_row = "DELETE FROM admin WHERE id = $1";
    static constexpr std::string_view select_all_admins =
        "SELECT id, userpass, jwt, fido2, digital_credentials, certificate, totp_enabled, totp_secret, totp_auth_url "
        "FROM admin ORDER BY id";
    static constexpr std::string_view select_admin_ids_by_userpass = "SELECT id FROM admin WHERE userpass = $1";
    static constexpr std::string_view select_admin_ids_by_jwt = "SELECT id FROM admin WHERE jwt = $1";
    static constexpr std::string_view select_admin_ids_by_fido2 = "SELECT id FROM admin WHERE fido2 = $1";
    static constexpr std::string_view select_admin_ids_by_digital_credentials =
        "SELECT id FROM admin WHERE digital_credentials = $1";
    static constexpr std::string_view select_admin_ids_by_certificate = "SELECT id FROM admin WHERE certificate = $1";
};

}  // namespace sentrel::database::postgres_store
