#include "http/http1_answer_head.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace bhttp = boost::beast::http;

namespace sentrel::http {

namespace {

// Fields whose meaning Beast's framing rules merge with what it adds.
constexpr std::array<std::string_view, 3> framing_fields = {"Connection", "Content-Length", "Transfer-Encoding"};

bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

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
    std::size_t size = reason.size() + 64;
    for (const auto& field : response.headers.fields()) {
        if (!framed_as_is(field)) return std::nullopt;
        size += field.first.size() + field.second.size() + 4;
    }
    std::string head;
    head.reserve(size);
    std::array<char, 20> digits{};
    const auto number = [&](std::size_t value) {
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        head.append(digits.data(), end);
    };
    head += "HTTP/1.1 ";
    number(response.status);
    head += ' ';
    head += reason;
    head += "\r\n";
    for (const auto& [name, value] : response.headers.fields()) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "Content-Length: ";
    number(body_size);
    head += "\r\n\r\n";
    return head;
}

}  // namespace sentrel::http
