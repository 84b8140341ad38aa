#pragma once
// The port of a connection URL, read from its text: the URL parser's number wraps values above
// 65535 (99999 would connect to 34463).

#include <cstdint>
#include <optional>
#include <string_view>

namespace sentrel::base {

// The port when `text` is a decimal number from 1 to 65535, nothing otherwise.
std::optional<std::uint16_t> read_url_port(std::string_view text);

}  // namespace sentrel::base
