#include "http/http1_answer_head.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace bhttp = boost::beast::http;

namespace sentrel::http {

namespace {

// Fields whose meaning Beast's framing rules merge with what it adds.
constexpr std::array<std::string_view, 3> framing_fields = {"Connection", "Content-Length", "Transfer-Encoding"};

// One pass over the text: find_first_of would search the three characters at every position.
bool holds_line_break(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool framed_as_is(const Headers::Field& field) {
    if (holds_line_break(field.first) || holds_line_break(field.second)) return false;
    for (const auto framing : framing_fields)
        if (iequals(field.first, framing)) return false;
    return true;
}

}  // namespace

std::optional<std::string> plain_http1_head(const Response& response, std::size_t body_size, bool keep_alive) {
    if (response.status < 100 || response.status > 999) return std::nullopt;
    const auto status = static_cast<bhttp::status>(response.status);
    if (bhttp::to_status_class(status) == bhttp::status_class::informational || status == bhttp::status::no_content ||
        status == bhttp::status::not_modified) {
        return std::nullopt;
    }
    const std::string_view reason = bhttp::obsolete_reason(status);
    // The status line's and the framing's own bytes, the longest Content-Length included.
    constexpr std::size_t fixed_bytes = std::string_view("HTTP/1.1 999 \r\nConnection: close\r\nContent-Length: \r\n\r\n").size() +
                                        std::numeric_limits<std::size_t>::digits10 + 1;
    std::size_t size = fixed_bytes + reason.size();
    for (const auto& field : response.headers.fields()) {
        if (!framed_as_is(field)) return std::nullopt;
        size += field.first.size() + field.second.size() + 4;
    }
    // Written in place, once: appending piece by piece cost more than the copying itself.
    std::string head;
    head.resize_and_overwrite(size, [&](char* const start, std::size_t) {
        char* at = start;
        const auto put = [&at](std::string_view text) { at = std::ranges::copy(text, at).out; };
        const auto number = [&at](std::size_t value) { at = std::to_chars(at, at + 20, value).ptr; };
        put("HTTP/1.1 ");
        number(response.status);
        put(" ");
        put(reason);
        put("\r\n");
        for (const auto& [name, value] : response.headers.fields()) {
            put(name);
            put(": ");
            put(value);
            put("\r\n");
        }
        if (!keep_alive) put("Connection: close\r\n");
        put("Content-Length: ");
        number(body_size);
        put("\r\n\r\n");
        return static_cast<std::size_t>(at - start);
    });
    return head;
}

}  // namespace sentrel::http
