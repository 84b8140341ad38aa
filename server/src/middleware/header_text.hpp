#pragma once

#include <algorithm>
#include <string_view>

namespace sentrel::middleware {

// Whether a header value holds only visible ASCII, spaces and tabs; credential headers with any
// other byte count as absent.
inline bool is_plain_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u <= 0x7E) || u == 0x09;
    });
}

}  // namespace sentrel::middleware
