/*
 * Holds the shared SQL for creating, reading, replacing and deleting credentials. Rows are read by
 * column index and parameters are bound by position, so changing a column list or the order of the
 * placeholders means changing the matching code in userpass.hpp as well.
 */
#pragma once
// The statements of the username-and-password credentials, in the text every backend takes.

#include <string_view>

namespace sentrel::database::sql_store {

struct UserPassStatements {
    static constexpr std::string_view insert_userpass =
        "INSERT INTO userpass (realm, username, password, change_password, roles, extra_claims)\n"
        "VALUES (?, ?, ?, ?, ?, ?)";
    // Leaves out the password, so the indexes after the user name differ from those of the selects
    // that include it.
    static constexpr std::string_view select_userpass =
        "SELECT realm, username, change_password, roles, extra_claims\nFROM userpass\nWHERE realm = ? AND username = ?";
    // Parameters: new hash, realm, user name, checked hash.
    static constexpr std::string_view replace_checked_password_row =
        "UPDATE userpass\nSET password = ?, change_password = FALSE\nWHERE realm = ? AND username = ? AND password = ?";
    static constexpr std::string_view delete_userpass_row = "DELETE FROM userpass\nWHERE realm = ? AND username = ?";
    // Has no realm condition: one user name can lose several rows, one for each realm.
    static constexpr std::string_view delete_userpass_rows_by_username = "DELETE FROM userpass\nWHERE username = ?";
    static constexpr std::string_view select_userpass_by_realm =
        "SELECT realm, username, password, change_password, roles, extra_claims\nFROM userpass\nWHERE realm = ?\n"
        "ORDER BY username";
    static constexpr std::string_view select_all_userpass =
        "SELECT realm, username, password, change_password, roles, extra_claims\nFROM userpass\n"
        "ORDER BY realm, username";
    // Must list its columns in the same order as the two list selects, because one row function
    // reads all three.
    static constexpr std::string_view select_userpass_with_password =
        "SELECT realm, username, password, change_password, roles, extra_claims\nFROM userpass\n"
        "WHERE realm = ? AND username = ?";
    static constexpr std::string_view select_password =
        "SELECT password, change_password\nFROM userpass\nWHERE realm = ? AND username = ?";
};

}  // namespace sentrel::database::sql_store
