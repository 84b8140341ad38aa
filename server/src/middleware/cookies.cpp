/*
 * Splits cookie text into names and values without copying or decoding. The returned views point
 * into the caller's text, so they are valid only while that text lives unchanged. Request headers
 * and Set-Cookie texts go through the same pair parser, so spaces and quotes are treated alike in
 * both.
 */
#include "middleware/cookies.hpp"

#include <vector>

namespace sentrel::middleware {
namespace {

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::expected<CookiePair, std::string> parse_pair(std::string_view piece) {
    piece = trim_spaces(piece);
    // Only the first '=' separates, so a value may contain more of them: "a=b=c" gives the name
    // "a" and the value "b=c".
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::unexpected("the cookie pair has no '='");
    const std::string_view name = trim_spaces(piece.substr(0, equals));
    if (name.empty()) return std::unexpected("the cookie name is empty");
    std::string_view value = trim_spaces(piece.substr(equals + 1));
    // One surrounding pair of quotes is dropped. The size test keeps a lone quote from counting as
    // both ends; two quotes alone give an empty value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return CookiePair{name, value};
}

// Every pair of one Cookie header, or nothing when any of them cannot be read.
std::optional<std::vector<CookiePair>> header_cookies(std::string_view header) {
    std::vector<CookiePair> pairs;
    while (true) {
        const auto end = header.find(';');
        const std::string_view piece = header.substr(0, end);
        // Blank pieces are passed over and do not spoil the header: "a=1;; b=2;" gives two pairs.
        if (!trim_spaces(piece).empty()) {
            auto pair = parse_pair(piece);
            if (!pair) return std::nullopt;
            pairs.push_back(*pair);
        }
        if (end == std::string_view::npos) return pairs;
        header.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::string_view> request_cookie(const http::Request& request, std::string_view name) {
    for (const auto& [field, value] : request.headers.fields()) {
        if (!http::iequals(field, "Cookie")) continue;
        const auto pairs = header_cookies(value);
        // One unreadable pair discards its whole header, so "a=1; b" does not yield "a" either;
        // later Cookie headers are still searched.
        if (!pairs) continue;
        for (const CookiePair& pair : *pairs)
            if (pair.name == name) return pair.value;
    }
    return std::nullopt;
}

std::expected<CookiePair, std::string> parse_set_cookie(std::string_view text) {
    // Attributes after the first ';' are cut off unread. Without a ';' find gives npos, and substr
    // then takes the whole text.
    return parse_pair(text.substr(0, text.find(';')));
}

}  // namespace sentrel::middleware
