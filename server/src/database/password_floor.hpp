#pragma once
// The floor on the passwords that are set from plaintext: a root setting, in Unicode code points.
// Hashed inputs, stored passwords and the development seed are not checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::database {

inline constexpr std::uint32_t default_min_password_length = 8;

// "password must be at least {} characters" when `password` (UTF-8) holds fewer code points
// than `min_length`; nothing when it may be set.
std::optional<std::string> password_floor_refusal(std::string_view password, std::uint32_t min_length);

}  // namespace sentrel::database
