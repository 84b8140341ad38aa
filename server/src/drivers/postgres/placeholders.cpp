/*
 * Turns "?" placeholders into "$1", "$2" and so on in one pass over the text. At each position the
 * scan first asks whether a quoted stretch or comment starts there; if so, that stretch is copied
 * whole, so a "?" in it is never counted. Otherwise one character is copied or replaced. For
 * example, a = ? AND b = '?' becomes a = $1 AND b = '?'.
 */
#include "drivers/postgres/placeholders.hpp"

#include <cstddef>
#include <iterator>

#include <fmt/format.h>

namespace sentrel::drivers {
namespace {

// Bytes from 0x80 up count as name characters, so the bytes of a UTF-8 letter do not end a name.
bool is_name_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           byte >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the literal, quoted name or comment that starts at `at` ends (one past it), or npos
// when none starts there.
std::size_t end_of_quoted(std::string_view sql, std::size_t at) {
    const char c = sql[at];
    // A "$" may be part of a name, so in a$b$ it opens no dollar quote.
    const bool after_name = at > 0 && is_name_char(sql[at - 1]);
    if (c == '\'' || c == '"') {
        // E'...' takes backslash escapes; in the rest a doubled quote stands for one.
        const bool escapes = c == '\'' && at > 0 && (sql[at - 1] == 'E' || sql[at - 1] == 'e') &&
                             (at == 1 || !is_name_char(sql[at - 2]));
        for (std::size_t i = at + 1; i < sql.size(); ++i) {
            if (escapes && sql[i] == '\\') {
                // Skips the escaped character, so the \' in E'it\'s ?' does not end the literal.
                ++i;
            } else if (sql[i] == c) {
                if (i + 1 < sql.size() && sql[i + 1] == c) {
                    ++i;
                } else {
                    return i + 1;
                }
            }
        }
        // An unterminated literal runs to the end of the text, which leaves its "?" untouched;
        // comments and dollar quotes below do the same.
        return sql.size();
    }
    if (c == '-' && sql.substr(at).starts_with("--")) {
        const auto line_end = sql.find('\n', at);
        return line_end == std::string_view::npos ? sql.size() : line_end + 1;
    }
    if (c == '/' && sql.substr(at).starts_with("/*")) {
        // Block comments nest.
        int depth = 0;
        for (std::size_t i = at; i + 1 < sql.size(); ++i) {
            if (sql[i] == '/' && sql[i + 1] == '*') {
                ++depth;
                ++i;
            } else if (sql[i] == '*' && sql[i + 1] == '/') {
                ++i;
                if (--depth == 0) return i + 1;
            }
        }
        return sql.size();
    }
    if (c == '$' && !after_name && at + 1 < sql.size() && !is_digit(sql[at + 1])) {
        // $tag$ ... $tag$, the tag empty or a name.
        std::size_t tag_end = at + 1;
        while (tag_end < sql.size() && sql[tag_end] != '$' && is_name_char(sql[tag_end])) ++tag_end;
        // No second "$" closes the tag, so this one is copied as an ordinary character.
        if (tag_end == sql.size() || sql[tag_end] != '$') return std::string_view::npos;
        const auto tag = sql.substr(at, tag_end - at + 1);
        const auto close = sql.find(tag, tag_end + 1);
        return close == std::string_view::npos ? sql.size() : close + tag.size();
    }
    return std::string_view::npos;
}

}  // namespace

std::string numbered_placeholders(std::string_view sql) {
    std::string numbered;
    numbered.reserve(sql.size() + sql.size() / 8);
    int placeholders = 0;
    for (std::size_t at = 0; at < sql.size();) {
        const char c = sql[at];
        if (const auto end = end_of_quoted(sql, at); end != std::string_view::npos) {
            numbered.append(sql.substr(at, end - at));
            at = end;
            continue;
        }
        // Drops what was numbered so far, since mixing both forms would give two values the same
        // number. In a$1 the "$1" belongs to a name and does not count.
        if (c == '$' && at + 1 < sql.size() && is_digit(sql[at + 1]) && (at == 0 || !is_name_char(sql[at - 1]))) {
            return std::string(sql);
        }
        if (c == '?') {
            fmt::format_to(std::back_inserter(numbered), "${}", ++placeholders);
        } else {
            numbered += c;
        }
        ++at;
    }
    return numbered;
}

}  // namespace sentrel::drivers
