#pragma once
// Percent-decoding of path segments and query strings.

#include <optional>
#include <string>
#include <string_view>

namespace sentrel::base {

// Decodes %XX escapes; a malformed escape is kept as written. With `plus_as_space` (query
// strings) a '+' reads as a space.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The decoded value of the first query parameter of that name.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

}  // namespace sentrel::base
