#pragma once

#include <cstddef>
#include <string_view>

namespace sentrel_client::codec {

// Length of the well-formed UTF-8 sequence at the start of `bytes` (not empty), or 0.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code points of UTF-8 text: its bytes that are not continuation bytes (10xxxxxx).
std::size_t utf8_code_points(std::string_view text);

}  // namespace sentrel_client::codec
