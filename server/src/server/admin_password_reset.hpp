#pragma once
// Recovery of a super administrator's login: a new password on its credential in the
// administration realm "_", set straight in the credential store while no one can log in.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/database.hpp"

namespace sentrel::server {

// Sets `password` on the "_" credential of the super administrator `admin_id`, creating the
// credential (and naming it in the administrator's record) when the record has none. Returns the
// credential's user name; fails with a text for the user of the command line.
boost::asio::awaitable<std::expected<std::string, std::string>> reset_admin_password(database::Database& database,
                                                                                     std::string_view admin_id,
                                                                                     std::string_view password);

}  // namespace sentrel::server
