#pragma once
// The statements of the username and password credentials on PostgreSQL.

#include <string_view>

namespace sentrel::database::postgres_store {

struct UserPassStatements {
    static constexpr std::string_view insert_userpass =
        "\n    INSERT INTO userpass (realm, username, password, change_password, roles, extra_claims)\n"
        "    VALUES ($1, $2, $3, $4, $5, $6)\n";
    static constexpr std::string_view select_userpass =
        "\n    SELECT realm, username, change_password, roles, extra_claims\n    FROM userpass\n"
        "    WHERE realm = $1 AND username = $2\n";
    static constexpr std::string_view update_userpass_row =
        "\n    UPDATE userpass\n    SET password = $3, change_password = $4, roles = $5, extra_claims = $6\n"
        "    WHERE realm = $1 AND username = $2\n";
    static constexpr std::string_view update_userpass_metadata_row =
        "\n    UPDATE userpass\n    SET change_password = $3, roles = $4\n    WHERE realm = $1 AND username = $2\n";
    // Parameters: new hash, realm, user name, checked hash.
    static constexpr std::string_view replace_checked_password_row =
        "\n    UPDATE userpass\n    SET password = $1, change_password = FALSE\n"
        "    WHERE realm = $2 AND username = $3 AND password = $4\n";
    static constexpr std::string_view delete_userpass_row =
        "\n    DELETE FROM userpass\n    WHERE realm = $1 AND username = $2\n";
    static constexpr std::string_view delete_userpass_rows_by_username =
        "\n    DELETE FROM userpass\n    WHERE username = $1\n";
    static constexpr std::string_view select_userpass_by_realm =
        "\n    SELECT realm, username, password, change_password, roles, extra_claims\n    FROM userpass\n"
        "    WHERE realm = $1\n    ORDER BY username\n";
    static constexpr std::string_view select_all_userpass =
        "\n    SELECT realm, username, password, change_password, roles, extra_claims\n    FROM userpass\n"
        "    ORDER BY realm, username\n";
    static constexpr std::string_view select_userpass_with_password =
        "\n    SELECT realm, username, password, change_password, roles, extra_claims\n    FROM userpass\n"
        "    WHERE realm = $1 AND username = $2\n";
    static constexpr std::string_view select_password =
        "\n    SELECT password, change_password\n    FROM userpass\n    WHERE realm = $1 AND username = $2\n";
};

}  // namespace sentrel::database::postgres_store
