/*
 * Builds one JSON object per event, ended by a newline, by appending to a string. Names and texts
 * pass through append_json_string, which repairs and escapes them, so only fixed punctuation,
 * numbers and booleans are written raw. The caller's fields go into an object of their own and so
 * cannot collide with time, level or the other top-level members.
 */
#include "json_line.hpp"

#include <cmath>

#include <fmt/format.h>

#include "line_format.hpp"
#include "vantor_logger/debug_text.hpp"

namespace vantor_logger {
namespace {

// Quotes, backslashes and control characters are escaped, and so are U+2028 and U+2029, which
// some readers of JSON take for line ends.
void append_json_string(std::string& out, std::string_view raw) {
    // Repaired first, so the output is valid UTF-8 and the loop can go byte by byte: the bytes of
    // a longer sequence are all 0x80 or above and match none of the ASCII cases.
    const std::string text = valid_utf8(raw);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // U+2028 is the bytes E2 80 A8: this skips two of them and the loop's own step the
            // third.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void append_json_value(std::string& out, const Field::Value& value) {
    std::visit(
        [&out]<typename V>(const V& v) {
            if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
                append_json_string(out, v);
            } else if constexpr (std::is_same_v<V, Display>) {
                append_json_string(out, v.text);
            } else if constexpr (std::is_same_v<V, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
                if (std::isfinite(v)) {
                    out += fmt::format("{}", v);
                } else {
                    // JSON has no number for NaN or infinity, so these become strings such as
                    // "nan" and "inf".
                    append_json_string(out, fmt::format("{}", v));
                }
            } else {
                out += fmt::format("{}", v);
            }
        },
        value);
}

void append_member_name(std::string& out, std::string_view name, bool first) {
    if (!first) out += ',';
    append_json_string(out, name);
    out += ':';
}

}  // namespace

std::string format_json_line(const Event& event, std::span<const SpanData* const> spans) {
    std::string line;
    line.reserve(192 + event.message.size());
    line += "{\"time\":";
    append_json_string(line, utc_timestamp(event.time));
    line += ",\"level\":";
    append_json_string(line, level_name(event.level));
    line += ",\"target\":";
    append_json_string(line, event.target);
    line += ",\"message\":";
    append_json_string(line, event.message);
    line += ",\"fields\":{";
    // fn_name is always written, so each field after it can take a leading comma.
    append_member_name(line, "fn_name", true);
    append_json_string(line, event.fn_name);
    for (const Field& field : event.fields) {
        append_member_name(line, field.name(), false);
        append_json_value(line, field.value());
    }
    line += '}';
    // Without spans the member is left out rather than written as an empty list.
    if (!spans.empty()) {
        line += ",\"spans\":[";
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (i > 0) line += ',';
            append_json_string(line, spans[i]->name);
        }
        line += ']';
    }
    line += "}\n";
    return line;
}

}  // namespace vantor_logger
