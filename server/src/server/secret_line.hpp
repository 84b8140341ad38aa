#pragma once
// A secret typed or piped in on standard input.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/secret_buffer.hpp"

namespace sentrel::server {

inline constexpr std::size_t max_secret_line_bytes = 1024;

// One line of standard input without its line end ("\n" or "\r\n"); the end of input also ends
// it. At a terminal, `prompt` goes to standard error and the typing is not echoed. Fails with a
// text when the line is longer than max_secret_line_bytes or nothing could be read.
std::expected<crypto::SecretBuffer, std::string> read_secret_line(std::string_view prompt);

// A new secret: at a terminal it is asked for twice, with `prompt` and then `repeat_prompt`, and
// two different answers are refused, since nobody sees what was typed; from a pipe it is the one
// line read_secret_line reads.
std::expected<crypto::SecretBuffer, std::string> read_new_secret(std::string_view prompt,
                                                                 std::string_view repeat_prompt);

}  // namespace sentrel::server
