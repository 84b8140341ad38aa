#pragma once
// Store connection settings hold passwords, in any of the forms the drivers accept: URL user
// information, "password" / "sslpassword" query parameters, and libpq's keyword/value strings
// ("host=db password=secret"). Nothing that prints a setting or a driver's error about it may
// show them.

#include <string>
#include <string_view>

namespace sentrel::config {

// The setting with every password replaced by "**********". A URL's user information is taken
// up to its last "@", so a password holding a raw "?", "#", "/" or "@" is masked whole.
std::string mask_connection_secrets(std::string_view connection);

// `message` with every occurrence of the setting's passwords (as written and percent-decoded)
// masked, for driver errors that quote parts of the setting.
std::string mask_connection_secrets_in(std::string_view message, std::string_view connection);

}  // namespace sentrel::config
