#pragma once
// Lines to syslog, facility LOG_USER: through the C library's syslog (its /dev/log), or as
// datagrams of the same form to a socket path of the caller's choosing.

#include <filesystem>
#include <string>
#include <string_view>

#include "vantor_logger/logger.hpp"

namespace vantor_logger {

// Opens the syslog connection with `identity`, once per process; with a `socket` path, lines go
// there instead of to the C library's syslog. False, with nothing opened, when the identity
// holds a NUL, the socket cannot be made or the connection was opened before.
bool open_syslog(std::string_view identity, const std::filesystem::path& socket = {});

// ERROR err, WARN warning, INFO info, DEBUG and TRACE debug. `line` ends in a line feed, which
// syslog does not need; a NUL inside it becomes U+FFFD so that the line is not cut there.
void write_syslog(Level level, std::string_view line);

}  // namespace vantor_logger
