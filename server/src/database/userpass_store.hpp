#pragma once
// The credential store's username/password credentials.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/store_task.hpp"
#include "sentrel_client/models/user_pass.hpp"

namespace sentrel::database {

using sentrel_client::models::UserPass;

class UserPassStore {
public:
    virtual ~UserPassStore() = default;

    // `password_hash` is a PHC string, stored as given. create_userpass reports a
    // taken (realm, username) as Conflict.
    virtual DbTask<void> create_userpass(const UserPass& credential) = 0;
    // Without the password: `password_hash` is empty.
    virtual DbTask<std::optional<UserPass>> get_userpass(std::string_view realm_id, std::string_view username) = 0;
    // With the stored PHC string, read in one statement: what a login checks a password against
    // and reads again once its session is stored.
    virtual DbTask<std::optional<UserPass>> get_userpass_with_password(std::string_view realm_id,
                                                                       std::string_view username) = 0;
    virtual DbTask<void> update_userpass(const UserPass& credential) = 0;
    virtual DbTask<void> update_userpass_metadata(std::string_view realm_id, std::string_view username,
                                                  bool change_password, const std::vector<std::string>& roles) = 0;
    // A user's own password change: `new_hash` replaces the stored PHC string and the mark for a
    // change is cleared, in one statement that writes only those and only while the stored string
    // is still `checked_hash`, the one the user's password was checked against. False, with
    // nothing written, when the credential is gone or its password was replaced meanwhile.
    virtual DbTask<bool> replace_checked_password(std::string_view realm_id, std::string_view username,
                                                  std::string_view checked_hash, std::string_view new_hash) = 0;
    virtual DbTask<void> delete_userpass(std::string_view realm_id, std::string_view username) = 0;
    // In every realm.
    virtual DbTask<void> delete_userpass_by_username(std::string_view username) = 0;
    // With the stored PHC strings.
    virtual DbTask<std::vector<UserPass>> list_userpass_by_realm(std::string_view realm_id) = 0;
    virtual DbTask<std::vector<UserPass>> list_all_userpass() = 0;
    // The credential's change_password flag when the password verifies; InvalidCredentials for
    // an unknown credential and a wrong password alike.
    virtual DbTask<bool> validate_userpass(std::string_view realm_id, std::string_view username,
                                           std::string_view password) = 0;
};

}  // namespace sentrel::database
