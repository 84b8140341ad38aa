#include "database/password_floor.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sentrel::database {

std::optional<std::string> password_floor_refusal(std::string_view password, std::uint32_t min_length) {
    // Every code point has one byte that is not a continuation byte (10xxxxxx).
    const auto code_points = std::ranges::count_if(
        password, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    if (code_points >= static_cast<std::ptrdiff_t>(min_length)) return std::nullopt;
    return fmt::format("password must be at least {} characters", min_length);
}

}  // namespace sentrel::database
