#pragma once
// JSON string escaping: quotation mark, reverse solidus and control characters; everything else,
// non-ASCII and the solidus included, is written unchanged.

#include <string>
#include <string_view>

namespace sentrel_client::codec {

void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace sentrel_client::codec
