/*
 * Loops over write, dropping what each call took from the front, so a short write carries on with
 * the rest.
 */
#include "write_fully.hpp"

#include <unistd.h>

#include <cerrno>

namespace vantor_logger {

void write_fully(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace vantor_logger
