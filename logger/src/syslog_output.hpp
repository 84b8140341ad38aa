#pragma once
// Lines to the system's syslog, facility LOG_USER.

#include <string>
#include <string_view>

#include "vantor_logger/logger.hpp"

namespace vantor_logger {

// Opens the syslog connection with `identity`, once per process. False, with nothing opened,
// when the identity holds a NUL or the connection was opened before.
bool open_syslog(std::string_view identity);

// ERROR err, WARN warning, INFO info, DEBUG and TRACE debug. `line` ends in a line feed, which
// syslog does not need; a NUL inside it becomes U+FFFD so that the line is not cut there.
void write_syslog(Level level, std::string_view line);

}  // namespace vantor_logger
