/*
 * Measures a password in code points rather than bytes, so "é" counts once, and words the refusal;
 * a length equal to the minimum passes.
 */
#include "database/password_floor.hpp"

#include <fmt/format.h>

#include "sentrel_client/codec/utf8.hpp"

namespace sentrel::database {

std::optional<std::string> password_floor_refusal(std::string_view password, std::uint32_t min_length) {
    if (sentrel_client::codec::utf8_code_points(password) >= min_length) return std::nullopt;
    return fmt::format("password must be at least {} characters", min_length);
}

}  // namespace sentrel::database
