/*
 * Sets a new password for a super administrator in a fixed order: check the password, read the
 * record, settle the user name, hash, write, then end the old sessions and clear the login
 * throttle. The first step to fail ends the run with its text, and steps already done stay done.
 * Ending the sessions before the write would leave the old password able to open new ones.
 */
#include "server/admin_password_reset.hpp"

#include <fmt/format.h>

#include "database/password_floor.hpp"
#include "database/passwords.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/client_sessions.hpp"

namespace sentrel::server {
using sentrel_client::models::Admin;
using sentrel_client::models::UserPass;

namespace {

using sentrel_client::models::admin_realm_id;
using sentrel_client::models::AuthScheme;

template <class T>
using Outcome = std::expected<T, std::string>;

// The step completes the phrase "failed to ...", so callers pass a bare verb phrase such as "set
// the password".
std::string store_failure(std::string_view step, const database::AuthDbError& error) {
    return fmt::format("failed to {}: {}", step, error.message());
}

// The user name of the administrator's "_" credential; a record without one is given its own
// id, unless another administrator already answers to that name.
boost::asio::awaitable<Outcome<std::string>> credential_name(database::AdminStore& admin_store, Admin& admin) {
    // A name already in the record is used as it stands, without looking for other holders.
    if (admin.userpass) co_return *admin.userpass;
    auto holders = co_await admin_store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, admin.id);
    if (!holders) co_return std::unexpected(store_failure("look up administrator identities", holders.error()));
    for (const Admin& holder : *holders) {
        // The record itself may be among the holders, and that is no conflict.
        if (holder.id != admin.id) {
            co_return std::unexpected(fmt::format(
                "administrator '{}' has no user name and administrator '{}' already holds the user name '{}'",
                admin.id, holder.id, admin.id));
        }
    }
    // Changes only the caller's copy; the store learns the name through set_admin_login.
    admin.userpass = admin.id;
    co_return admin.id;
}

}  // namespace

// The views are read after suspension points, so the caller keeps the characters of admin_id and
// password alive until the awaitable completes.
boost::asio::awaitable<Outcome<std::string>> reset_admin_password(runtime::BlockingPool& hashing,
                                                                  database::AdminStore& admin_store,
                                                                  session::SessionStore& sessions,
                                                                  std::string_view admin_id, std::string_view password,
                                                                  std::uint32_t min_password_length) {
    // Password checks come first, so a refused password costs neither a store read nor a hash.
    if (password.empty()) co_return std::unexpected(std::string("the new password is empty"));
    if (auto refused = database::password_floor_refusal(password, min_password_length)) {
        co_return std::unexpected(std::move(*refused));
    }
    // The search covers the view's whole length, so a NUL in the middle is found as well as one at
    // the end.
    if (password.find('\0') != std::string_view::npos) {
        co_return std::unexpected(std::string("the new password holds a NUL byte"));
    }

    auto found = co_await admin_store.get_admin(admin_id);
    // Two levels of result: the outer one is a failed read, the inner one a read that found no
    // record.
    if (!found) co_return std::unexpected(store_failure("read the administrator", found.error()));
    if (!*found) co_return std::unexpected(fmt::format("there is no administrator '{}'", admin_id));
    Admin admin = std::move(**found);
    if (!admin.is_super_admin()) {
        co_return std::unexpected(fmt::format(
            "administrator '{}' is not a super administrator: only a super administrator's password can be reset "
            "here; a super administrator can set the passwords of other administrators",
            admin_id));
    }
    CO_ASSIGN_OR_RETURN(const std::string username, co_await credential_name(admin_store, admin));

    // Hashing comes after the record checks and before the write, so a failed hash leaves the
    // store as it was.
    auto hash = co_await database::hash_password_with_argon2(hashing, password);
    if (!hash) co_return std::unexpected(fmt::format("failed to hash the new password: {}", hash.error().message()));
    // Under the lock that serialises administrator writes, so that a change made meanwhile is
    // neither lost nor overwritten.
    if (auto set = co_await admin_store.set_admin_login(admin.id, username, *hash); !set) {
        co_return std::unexpected(store_failure("set the password", set.error()));
    }
    // The sessions that the old password granted.
    if (auto ended = co_await session::end_password_sessions(sessions, admin_realm_id, username); !ended) {
        // From here on the new password is already stored, and a failure reports only the cleanup
        // that is still to do.
        co_return std::unexpected(fmt::format("Failed to end the sessions of '{}': {}", username, ended.error().message()));
    }
    // Wrong passwords sent meanwhile, an attacker's too, must not keep the recovered login throttled.
    if (auto cleared = co_await sessions.clear_login_throttle(admin_realm_id, username); !cleared) {
        co_return std::unexpected(
            fmt::format("Failed to clear the failed logins of '{}': {}", username, cleared.error().message()));
    }
    co_return username;
}

}  // namespace sentrel::server
