#include "vantor_logger/debug_text.hpp"

#include <fmt/format.h>

namespace vantor_logger {
namespace {

// The code point of the well-formed UTF-8 sequence at the start of `bytes` and its length, or a
// length of 0 when the sequence is cut, overlong, a surrogate or past U+10FFFF.
struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;
};

Decoded decode_first(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000;
    } else {
        return {};
    }
    if (bytes.size() < length) return {};
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) return {};
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

// Characters that end a line in some viewers (U+2028, U+2029) or reorder the text around them
// (the bidirectional controls): shown escaped like the control characters.
bool is_layout_control(char32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, Quoting quoting) {
    const bool quoted = quoting == Quoting::Quoted;
    if (quoted) out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [code, length] = decode_first(text.substr(i));
        if (length == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));  // not UTF-8: show the byte
            ++i;
            continue;
        }
        switch (code) {
            case '"': out += quoted ? "\\\"" : "\""; break;
            case '\\': out += quoted ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (code < 0x20 || (code >= 0x7F && code < 0xA0) || is_layout_control(code)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    if (quoted) out.push_back('"');
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = decode_first(text.substr(i)).length;
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace vantor_logger
