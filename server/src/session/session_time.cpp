/*
 * Reads the system clock in whole Unix seconds.
 */
#include "session/session_time.hpp"

#include <chrono>

namespace sentrel::session {

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // floor rounds down even before 1970: -0.5 s gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

}  // namespace sentrel::session
