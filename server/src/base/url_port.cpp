/*
 * Accepts a port only when the whole text is its number.
 */
#include "base/url_port.hpp"

#include <charconv>
#include <system_error>

namespace sentrel::base {

std::optional<std::uint16_t> read_url_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars reports 65536 as out of range; "80x" leaves `end` short.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

}  // namespace sentrel::base
