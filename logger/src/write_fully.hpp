#pragma once

#include <string_view>

namespace vantor_logger {

// Writes all of `text` to `fd`, retrying after interruptions; gives up silently on an error,
// because a log line has nowhere else to go.
void write_fully(int fd, std::string_view text);

}  // namespace vantor_logger
