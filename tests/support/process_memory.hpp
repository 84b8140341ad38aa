#pragma once
// The memory of a server process, found by the loopback port it listens on.

#include <cstddef>
#include <optional>

#include <sys/types.h>

namespace sentrel::testing {

constexpr std::size_t mib = 1024 * 1024;

// The process of this user that listens on 127.0.0.1:`port`.
std::optional<pid_t> pid_listening_on(unsigned short port);

// Resident set size in bytes; 0 when the process is gone.
std::size_t resident_bytes(pid_t pid);

}  // namespace sentrel::testing
