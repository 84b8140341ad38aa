// What the interface does for a store that has no quicker way of its own.

#include "database/database.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database {

// Fetches all credentials of the realm and searches them one by one, so the cost grows with the
// realm. An unknown username is an empty optional, not an error; a failed listing is returned as
// the error.
DbTask<std::optional<UserPass>> Database::get_userpass_with_password(std::string_view realm_id,
                                                                     std::string_view username) {
    CO_ASSIGN_OR_RETURN(auto credentials, co_await list_userpass_by_realm(realm_id));
    const auto found = std::ranges::find(credentials, username, &UserPass::username);
    if (found == credentials.end()) co_return std::optional<UserPass>{};
    co_return std::optional<UserPass>{std::move(*found)};
}

namespace {

AuthDbError changed_meanwhile(std::string_view admin_id) {
    return AuthDbError::Conflict(
        fmt::format("administrator '{}' changed while its password was being reset; run the command again", admin_id));
}

}  // namespace

// Without a lock of its own: the stores override it with their serialised write.
DbTask<void> Database::set_admin_login(std::string_view admin_id, std::string_view username,
                                       std::string_view password_hash) {
    CO_ASSIGN_OR_RETURN(auto admin, co_await get_admin(admin_id));
    // The administrator is read again because it may have changed since the caller chose it. An
    // administrator without a username passes and is linked below; one already linked to "root" is
    // refused when `username` is "admin".
    if (!admin || !admin->is_super_admin() || (admin->userpass && *admin->userpass != username)) {
        co_return std::unexpected(changed_meanwhile(admin_id));
    }
    CO_ASSIGN_OR_RETURN(auto credential, co_await get_userpass_with_password(sentrel_client::models::admin_realm_id, username));
    // Updating the credential that was read keeps its roles and other fields; only the hash and
    // the change flag differ.
    if (credential) {
        credential->password_hash = std::string(password_hash);
        credential->change_password = false;
        CO_RETURN_IF_ERROR(co_await update_userpass(*credential));
    } else {
        UserPass created{.realm = std::string(sentrel_client::models::admin_realm_id),
                         .username = std::string(username),
                         .password_hash = std::string(password_hash)};
        CO_RETURN_IF_ERROR(co_await create_userpass(created));
    }
    // Linked last, so that the administrator never names a credential whose write failed. If this
    // step fails, a second run finds the credential, updates it and links again.
    if (!admin->userpass) {
        admin->userpass = std::string(username);
        CO_RETURN_IF_ERROR(co_await update_admin(*admin));
    }
    co_return std::expected<void, AuthDbError>{};
}

}  // namespace sentrel::database
