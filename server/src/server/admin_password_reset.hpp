#pragma once
// Recovery of a super administrator's login: a new password on its credential in the
// administration realm "_", set straight in the credential store as one serialised
// administrator write, and the end of the sessions that the old password granted.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/database.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/session_store.hpp"

namespace sentrel::server {

// Sets `password` on the "_" credential of the super administrator `admin_id`, creating the
// credential (and naming it in the administrator's record) when the record has none, then ends
// the credential's sessions in `sessions` and clears its count of failed logins there. Returns the
// credential's user name; fails with a text for the user of the command line ("Failed to end the
// sessions of '{}': {}" or "Failed to clear the failed logins of '{}': {}" when the password is
// set but its sessions could not be ended or its count cleared: running the command again is
// safe). The password is hashed on `hashing`.
boost::asio::awaitable<std::expected<std::string, std::string>> reset_admin_password(runtime::BlockingPool& hashing,
                                                                                     database::AdminStore& admin_store,
                                                                                     session::SessionStore& sessions,
                                                                                     std::string_view admin_id,
                                                                                     std::string_view password,
                                                                                     std::uint32_t min_password_length);

}  // namespace sentrel::server
