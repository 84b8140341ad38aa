#include "http/http1_head.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace bhttp = boost::beast::http;

namespace sentrel::http {

namespace {

// Codings with a registered meaning; the server decodes none of them, so a body carrying one
// is not read.
constexpr std::array<std::string_view, 5> known_codings = {"gzip", "x-gzip", "deflate", "compress", "x-compress"};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The coding names of every Transfer-Encoding field, in order, without parameters.
std::vector<std::string_view> transfer_codings(const bhttp::request_header<>& head) {
    std::vector<std::string_view> codings;
    const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view list = field->value();
        while (true) {
            const auto comma = list.find(',');
            const auto coding = trimmed(list.substr(0, std::min(comma, list.find(';'))));
            if (!coding.empty()) codings.push_back(coding);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return codings;
}

std::optional<Response> refuse_transfer_codings(const bhttp::request_header<>& head) {
    if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
    // Without a final "chunked" the body's end cannot be found; taking it as empty would serve
    // the body bytes as a request of their own.
    if (head.version() < 11) return Response::text(400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    const auto codings = transfer_codings(head);
    for (const auto coding : codings) {
        const bool known = iequals(coding, "chunked") ||
                           std::ranges::any_of(known_codings, [&](std::string_view name) { return iequals(coding, name); });
        if (!known) return Response::text(501, "Not Implemented: unknown transfer coding");
    }
    const auto chunked = std::ranges::count_if(codings, [](std::string_view coding) { return iequals(coding, "chunked"); });
    if (codings.empty() || !iequals(codings.back(), "chunked") || chunked > 1)
        return Response::text(400, "Bad Request: the last transfer coding is not chunked");
    if (codings.size() > 1) return Response::text(501, "Not Implemented: only the chunked transfer coding is supported");
    return std::nullopt;
}

}  // namespace

std::optional<Response> refuse_http1_head(const bhttp::request_header<>& head) {
    if (auto refusal = refuse_transfer_codings(head)) return refusal;
    if (head.version() >= 11 && head.count(bhttp::field::host) != 1)
        return Response::text(400, "Bad Request: an HTTP/1.1 request needs exactly one Host header");
    return std::nullopt;
}

}  // namespace sentrel::http
